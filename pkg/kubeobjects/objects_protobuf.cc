// Reading volumes and claims from Kubernetes' protobuf encoding into the
// read form: a walk over the few fields the read form keeps, every other
// field skipped, then the same building step as for JSON (decoded.h). An
// in-tree source is written as the JSON the server would write of it, so
// that the object reads as the one decoded from the server's JSON.
//
// Field numbers are those of Kubernetes' generated.proto files (k8s.io/api
// core/v1, k8s.io/apimachinery meta/v1).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/protobuf_fields.h"
#include "pkg/base/utf8.h"
#include "pkg/kubeobjects/decoded.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/kubeobjects/packed_json.h"

namespace corvane::kube {
namespace {

using base::ProtobufFields;
using internal::decoded;
using internal::kInTreeAnnotation;
using internal::kInTreeLabels;

namespace objectMeta {
constexpr uint32_t kName = 1, kNamespace = 3, kUid = 5, kResourceVersion = 6, kLabels = 11,
                   kAnnotations = 12;
}
constexpr uint32_t kMetadata = 1, kSpec = 2, kStatus = 3;  // of every top-level kind here
namespace pvSpec {
constexpr uint32_t kSource = 2, kVolumeAttributesClassName = 10;
}
constexpr uint32_t kCsiSource = 22;  // PersistentVolumeSource.csi
namespace csiSource {
constexpr uint32_t kDriver = 1, kVolumeHandle = 2;
}
namespace pvcSpec {
constexpr uint32_t kVolumeName = 3, kVolumeAttributesClassName = 9;
}
constexpr uint32_t kPvcStatusPhase = 1;
namespace mapEntry {
constexpr uint32_t kKey = 1, kValue = 2;
}

// The server's JSON holds no malformed UTF-8: Go writes each byte of a
// malformed sequence as U+FFFD. A text read from protobuf is taken as that
// JSON gives it, so that both encodings read as one object.
void AssignText(std::string_view v, std::string* out) {
  size_t i = 0;
  while (i < v.size()) {
    if (uint8_t(v[i]) < 0x80) {
      ++i;
    } else if (size_t n = base::Utf8SequenceLength(v.substr(i))) {
      i += n;
    } else {
      break;
    }
  }
  out->assign(v.substr(0, i));
  while (i < v.size()) {
    size_t n = uint8_t(v[i]) < 0x80 ? 1 : base::Utf8SequenceLength(v.substr(i));
    if (n) {
      out->append(v.substr(i, n));
      i += n;
    } else {
      out->append("\xef\xbf\xbd");
      ++i;
    }
  }
}
std::string Text(std::string_view v) {
  std::string out;
  AssignText(v, &out);
  return out;
}
// Reads the current field of `f` as a text into `out`.
void ReadText(ProtobufFields& f, std::string* out) {
  std::string_view v;
  if (f.Bytes(&v)) AssignText(v, out);
}

// --- In-tree sources as the server's JSON ----------------------------------------

// A field of an in-tree source, and how the server's JSON writes it (Go's
// encoding of the Kubernetes type).
struct sourceField {
  uint32_t number = 0;
  std::string_view name;
  enum Kind { kString, kInt32, kBool, kSecretRef } kind = kString;
  enum Json {
    kAlways,     // a plain field without omitempty: its zero value too
    kOmitEmpty,  // a plain field with omitempty
    kIfSet,      // a pointer with omitempty: when the encoding has it
    kSetOrNull,  // a pointer without omitempty: null when absent
  } json = kAlways;
};

struct sourceSpec {
  uint32_t number;         // in PersistentVolumeSource
  std::string_view name;   // one of kInTreeSources
  sourceField fields[6];   // in the order of the Go type (the JSON's order)
};

using F = sourceField;
const sourceSpec kSources[] = {
    {1, "gcePersistentDisk",
     {{1, "pdName"},
      {2, "fsType", F::kString, F::kOmitEmpty},
      {3, "partition", F::kInt32, F::kOmitEmpty},
      {4, "readOnly", F::kBool, F::kOmitEmpty}}},
    {2, "awsElasticBlockStore",
     {{1, "volumeID"},
      {2, "fsType", F::kString, F::kOmitEmpty},
      {3, "partition", F::kInt32, F::kOmitEmpty},
      {4, "readOnly", F::kBool, F::kOmitEmpty}}},
    {8, "cinder",
     {{1, "volumeID"},
      {2, "fsType", F::kString, F::kOmitEmpty},
      {3, "readOnly", F::kBool, F::kOmitEmpty},
      {4, "secretRef", F::kSecretRef, F::kIfSet}}},
    {13, "azureFile",
     {{1, "secretName"},
      {2, "shareName"},
      {3, "readOnly", F::kBool, F::kOmitEmpty},
      {4, "secretNamespace", F::kString, F::kSetOrNull}}},
    {14, "vsphereVolume",
     {{1, "volumePath"},
      {2, "fsType", F::kString, F::kOmitEmpty},
      {3, "storagePolicyName", F::kString, F::kOmitEmpty},
      {4, "storagePolicyID", F::kString, F::kOmitEmpty}}},
    {16, "azureDisk",
     {{1, "diskName"},
      {2, "diskURI"},
      {3, "cachingMode", F::kString, F::kIfSet},
      {4, "fsType", F::kString, F::kIfSet},
      {5, "readOnly", F::kBool, F::kIfSet},
      {6, "kind", F::kString, F::kIfSet}}},
    {18, "portworxVolume",
     {{1, "volumeID"},
      {2, "fsType", F::kString, F::kOmitEmpty},
      {3, "readOnly", F::kBool, F::kOmitEmpty}}},
};

// core/v1 SecretReference: {name = 1, namespace = 2}, both omitempty.
base::Error AppendSecretRef(std::string_view bytes, std::string* out) {
  std::string_view name, ns;
  ProtobufFields f(bytes);
  while (f.Next()) {
    if (f.Number() == 1) f.Bytes(&name);
    if (f.Number() == 2) f.Bytes(&ns);
  }
  if (auto err = f.Err()) return err;
  out->push_back('{');
  if (!name.empty()) {
    *out += "\"name\":";
    packed::AppendQuoted(Text(name), out);
  }
  if (!ns.empty()) {
    *out += name.empty() ? "\"namespace\":" : ",\"namespace\":";
    packed::AppendQuoted(Text(ns), out);
  }
  out->push_back('}');
  return {};
}

// Writes the in-tree source `bytes` of kind `spec` as the server's JSON.
base::Error AppendSourceJson(const sourceSpec& spec, std::string_view bytes, std::string* out) {
  struct value {
    bool set = false;
    std::string_view text;
    int64_t number = 0;
  } values[std::size(spec.fields)];
  ProtobufFields f(bytes);
  while (f.Next()) {
    for (size_t i = 0; i < std::size(spec.fields); ++i) {
      const sourceField& field = spec.fields[i];
      if (field.name.empty() || field.number != f.Number()) continue;
      value& v = values[i];
      switch (field.kind) {
        case F::kString:
        case F::kSecretRef:
          v.set = f.Bytes(&v.text);
          break;
        case F::kInt32: {
          int32_t n = 0;
          v.set = f.Int32(&n);
          v.number = n;
          break;
        }
        case F::kBool: {
          bool b = false;
          v.set = f.Bool(&b);
          v.number = b;
          break;
        }
      }
      break;
    }
  }
  if (auto err = f.Err()) return err;
  out->push_back('{');
  bool first = true;
  for (size_t i = 0; i < std::size(spec.fields); ++i) {
    const sourceField& field = spec.fields[i];
    const value& v = values[i];
    if (field.name.empty()) break;
    const bool zero = field.kind == F::kString   ? v.text.empty()
                      : field.kind == F::kSecretRef ? false
                                                    : v.number == 0;
    if ((field.json == F::kOmitEmpty && zero) || (field.json == F::kIfSet && !v.set)) continue;
    if (!first) out->push_back(',');
    first = false;
    packed::AppendQuoted(field.name, out);
    out->push_back(':');
    if (field.json == F::kSetOrNull && !v.set) {
      *out += "null";
      continue;
    }
    switch (field.kind) {
      case F::kString:
        packed::AppendQuoted(Text(v.text), out);
        break;
      case F::kInt32:
        *out += std::to_string(v.number);
        break;
      case F::kBool:
        *out += v.number ? "true" : "false";
        break;
      case F::kSecretRef:
        if (auto err = AppendSecretRef(v.text, out))
          return base::Errorf("%s.%s: %v", spec.name, field.name, err);
        break;
    }
  }
  out->push_back('}');
  return {};
}

// --- The walk ----------------------------------------------------------------------

// Reads one entry of a map<string, string>.
base::Error ReadMapEntry(std::string_view bytes, std::string_view* key, std::string_view* value) {
  *key = {};
  *value = {};
  ProtobufFields f(bytes);
  while (f.Next()) {
    if (f.Number() == mapEntry::kKey) f.Bytes(key);
    if (f.Number() == mapEntry::kValue) f.Bytes(value);
  }
  return f.Err();
}

// What the walk of one object keeps besides `decoded`: views into the
// object's bytes, for the in-tree source it may have.
struct walk {
  decoded* d = nullptr;
  const DecodeOptions* options = nullptr;
  bool volume = false;
  // The zone labels (kInTreeLabels), where present.
  std::string_view zone[std::size(kInTreeLabels)];
  bool haveZone[std::size(kInTreeLabels)] = {};
  const sourceSpec* inTree = nullptr;
  std::string_view inTreeBytes;
};

base::Error ReadMeta(std::string_view bytes, walk* w) {
  decoded& d = *w->d;
  std::vector<std::pair<std::string, std::string>> kept;
  ProtobufFields f(bytes);
  while (f.Next()) {
    switch (f.Number()) {
      case objectMeta::kName:
        ReadText(f, &d.texts[TypedObject::kName]);
        break;
      case objectMeta::kNamespace:
        ReadText(f, &d.texts[TypedObject::kNamespace]);
        break;
      case objectMeta::kUid: {
        // The read form of a volume keeps no uid.
        std::string_view uid;
        if (f.Bytes(&uid) && !w->volume) AssignText(uid, &d.texts[TypedObject::kUid]);
        break;
      }
      case objectMeta::kResourceVersion:
        ReadText(f, &d.texts[TypedObject::kResourceVersion]);
        break;
      case objectMeta::kLabels: {
        std::string_view entry, k, v;
        if (!f.Bytes(&entry)) break;
        if (auto err = ReadMapEntry(entry, &k, &v)) return base::Errorf("metadata.labels: %v", err);
        if (!w->volume) break;
        for (size_t i = 0; i < std::size(kInTreeLabels); ++i) {
          if (k != kInTreeLabels[i]) continue;
          w->zone[i] = v;
          w->haveZone[i] = true;
        }
        break;
      }
      case objectMeta::kAnnotations: {
        std::string_view entry, k, v;
        if (!f.Bytes(&entry)) break;
        if (auto err = ReadMapEntry(entry, &k, &v))
          return base::Errorf("metadata.annotations: %v", err);
        // As the JSON reader keeps them: those under the prefix and, on a
        // volume, the resource group of an in-tree source until it is known
        // whether the volume has one.
        const std::string& prefix = w->options->annotationPrefix;
        if ((!prefix.empty() && k.starts_with(prefix)) || (w->volume && k == kInTreeAnnotation))
          kept.emplace_back(Text(k), Text(v));
        break;
      }
    }
  }
  if (auto err = f.Err()) return base::Errorf("metadata: %v", err);
  if (!kept.empty()) d.annotations = Annotations::FromPairs(std::move(kept));
  return {};
}

base::Error ReadVolumeSource(std::string_view bytes, walk* w) {
  decoded& d = *w->d;
  ProtobufFields f(bytes);
  while (f.Next()) {
    if (f.Number() == kCsiSource) {
      std::string_view csi;
      if (!f.Bytes(&csi)) break;
      d.flags |= PersistentVolume::kHasCsi;
      ProtobufFields c(csi);
      while (c.Next()) {
        if (c.Number() == csiSource::kDriver) ReadText(c, &d.texts[PersistentVolume::kCsiDriver]);
        if (c.Number() == csiSource::kVolumeHandle)
          ReadText(c, &d.texts[PersistentVolume::kCsiVolumeHandle]);
      }
      if (auto err = c.Err()) return base::Errorf("spec.csi: %v", err);
      continue;
    }
    for (const sourceSpec& s : kSources) {
      if (s.number != f.Number()) continue;
      std::string_view source;
      // The first in-tree source is the one kept, as of JSON.
      if (f.Bytes(&source) && !w->inTree) {
        w->inTree = &s;
        w->inTreeBytes = source;
      }
      break;
    }
  }
  if (auto err = f.Err()) return base::Errorf("spec: %v", err);
  return {};
}

base::Error ReadVolume(std::string_view bytes, walk* w) {
  decoded& d = *w->d;
  ProtobufFields f(bytes);
  while (f.Next()) {
    std::string_view part;
    if (f.Number() == kMetadata && f.Bytes(&part)) {
      if (auto err = ReadMeta(part, w)) return err;
    } else if (f.Number() == kSpec && f.Bytes(&part)) {
      ProtobufFields s(part);
      while (s.Next()) {
        std::string_view source;
        if (s.Number() == pvSpec::kSource && s.Bytes(&source)) {
          if (auto err = ReadVolumeSource(source, w)) return err;
        } else if (s.Number() == pvSpec::kVolumeAttributesClassName) {
          ReadText(s, &d.texts[PersistentVolume::kVac]);
        }
      }
      if (auto err = s.Err()) return base::Errorf("spec: %v", err);
    }
  }
  if (auto err = f.Err()) return err;
  // The in-tree source and the zone labels, as the JSON reader found them.
  if (!w->inTree || (d.flags & PersistentVolume::kHasCsi)) return {};
  d.inTreeSource = w->inTree->name;
  if (auto err = AppendSourceJson(*w->inTree, w->inTreeBytes, &d.inTreeJson))
    return base::Errorf("spec.%s: %v", w->inTree->name, err);
  d.labelsJson = "{";
  for (size_t i = 0; i < std::size(kInTreeLabels); ++i) {
    if (!w->haveZone[i]) continue;
    if (d.labelsJson.size() > 1) d.labelsJson.push_back(',');
    packed::AppendQuoted(kInTreeLabels[i], &d.labelsJson);
    d.labelsJson.push_back(':');
    packed::AppendQuoted(Text(w->zone[i]), &d.labelsJson);
  }
  d.labelsJson.push_back('}');
  return {};
}

base::Error ReadClaim(std::string_view bytes, walk* w) {
  decoded& d = *w->d;
  ProtobufFields f(bytes);
  while (f.Next()) {
    std::string_view part;
    if (f.Number() == kMetadata && f.Bytes(&part)) {
      if (auto err = ReadMeta(part, w)) return err;
    } else if (f.Number() == kSpec && f.Bytes(&part)) {
      ProtobufFields s(part);
      while (s.Next()) {
        if (s.Number() == pvcSpec::kVolumeName)
          ReadText(s, &d.texts[PersistentVolumeClaim::kVolumeName]);
        if (s.Number() == pvcSpec::kVolumeAttributesClassName)
          ReadText(s, &d.texts[PersistentVolumeClaim::kVac]);
      }
      if (auto err = s.Err()) return base::Errorf("spec: %v", err);
    } else if (f.Number() == kStatus && f.Bytes(&part)) {
      ProtobufFields s(part);
      while (s.Next())
        if (s.Number() == kPvcStatusPhase) ReadText(s, &d.texts[PersistentVolumeClaim::kPhase]);
      if (auto err = s.Err()) return base::Errorf("status: %v", err);
    }
  }
  return f.Err();
}

template <typename T>
base::Error FromProtobuf(std::string_view bytes, const DecodeOptions& options, bool volume,
                         std::string_view kindName, std::shared_ptr<T>* out) {
  if (!options.readForm)
    return base::Errorf("cannot decode %s: protobuf is read into the read form only", kindName);
  walk w;
  w.d = &internal::ThreadDecoded();
  w.options = &options;
  w.volume = volume;
  if (auto err = volume ? ReadVolume(bytes, &w) : ReadClaim(bytes, &w))
    return base::Errorf("cannot decode %s: %v", kindName, err);
  return internal::FinishReadForm(w.d, out);
}

}  // namespace

base::Error PersistentVolume::FromProtobuf(std::string_view bytes, const DecodeOptions& options,
                                           std::shared_ptr<PersistentVolume>* out) {
  return kube::FromProtobuf(bytes, options, /*volume=*/true, "PersistentVolume", out);
}

base::Error PersistentVolumeClaim::FromProtobuf(std::string_view bytes,
                                                const DecodeOptions& options,
                                                std::shared_ptr<PersistentVolumeClaim>* out) {
  return kube::FromProtobuf(bytes, options, /*volume=*/false, "PersistentVolumeClaim", out);
}

base::Error ReadProtobufVersion(std::string_view bytes, std::string_view key,
                                std::string* resourceVersion,
                                std::optional<std::string>* annotation) {
  resourceVersion->clear();
  annotation->reset();
  std::string_view meta;
  ProtobufFields f(bytes);
  while (f.Next())
    if (f.Number() == kMetadata) f.Bytes(&meta);
  if (auto err = f.Err()) return err;
  ProtobufFields m(meta);
  while (m.Next()) {
    if (m.Number() == objectMeta::kResourceVersion) ReadText(m, resourceVersion);
    std::string_view entry, k, v;
    if (m.Number() == objectMeta::kAnnotations && m.Bytes(&entry)) {
      if (auto err = ReadMapEntry(entry, &k, &v))
        return base::Errorf("metadata.annotations: %v", err);
      if (k == key) *annotation = Text(v);
    }
  }
  return m.Err("metadata");
}

}  // namespace corvane::kube
