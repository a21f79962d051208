#include "pkg/kubeobjects/objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/kubeobjects/json_text.h"
#include "pkg/kubeobjects/packed_json.h"

namespace corvane::kube {
namespace {

using packed::TypedField;

// Field ids shared by every kind: the metadata that ObjectMeta holds.
enum MetaField { kName = 0, kNamespace, kUid, kResourceVersion, kAnnotations, kMetaFields };

std::vector<TypedField> WithMeta(std::vector<TypedField> more) {
  std::vector<TypedField> fields = {
      {{"metadata", "name"}},        {{"metadata", "namespace"}},
      {{"metadata", "uid"}},         {{"metadata", "resourceVersion"}},
      {{"metadata", "annotations"}},
  };
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

using packed::FieldValue;

// Stores a string field (null reads as empty).
base::Error TakeString(const FieldValue& v, std::string* out) {
  if (v.kind == FieldValue::kObject) return base::Error::New("expected a string");
  out->assign(v.text);
  return {};
}

base::Error TakeAnnotations(std::string_view text, Annotations* out) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (auto err = json::ParseStringPairs(text, &entries)) return err;
  *out = Annotations::FromPairs(std::move(entries));
  return {};
}

// What the read form keeps of an object's metadata beyond its name,
// namespace and resourceVersion.
struct readMeta {
  bool uid = false;
  bool annotations = false;  // those under the prefix
};

// Whether the read form keeps the annotation `key` (an object of a kind
// that keeps annotations).
bool KeepsAnnotation(const DecodeOptions& o, std::string_view key) {
  return !o.annotationPrefix.empty() && key.starts_with(o.annotationPrefix);
}

// metaBinding binds the metadata fields; kinds add their own after them.
// A binding for decoding gets the options (null: the whole form); one for
// writing gets none.
class metaBinding : public packed::Binding {
 public:
  metaBinding(ObjectMeta* meta, const DecodeOptions* options, readMeta keep)
      : meta_(meta), cmeta_(meta), options_(options), keep_(keep) {}
  explicit metaBinding(const ObjectMeta* meta) : meta_(nullptr), cmeta_(meta) {}

  base::Error Take(int id, const FieldValue& raw) override {
    switch (id) {
      case kName:
        return TakeString(raw, &meta_->name);
      case kNamespace:
        return TakeString(raw, &meta_->namespace_);
      case kUid:
        if (ReadForm() && !keep_.uid) return raw.kind == FieldValue::kObject
                                                 ? base::Error::New("expected a string")
                                                 : base::Error();
        return TakeString(raw, &meta_->uid);
      case kResourceVersion:
        return TakeString(raw, &meta_->resourceVersion);
      case kAnnotations: {
        if (raw.kind == FieldValue::kString) return base::Error::New("expected an object");
        if (raw.kind == FieldValue::kNull) return {};
        if (!ReadForm()) return TakeAnnotations(raw.text, &meta_->annotations);
        // Read in full, so that a malformed map is refused in either form.
        std::vector<std::pair<std::string, std::string>> entries;
        if (auto err = json::ParseStringPairs(raw.text, &entries)) return err;
        if (!keep_.annotations) return {};
        std::erase_if(entries, [&](const auto& e) { return !KeepsAnnotationHere(e.first); });
        meta_->annotations = Annotations::FromPairs(std::move(entries));
        return {};
      }
    }
    return TakeMore(id, raw);
  }
  bool Present(int id) const override {
    switch (id) {
      case kName:
        return !cmeta_->name.empty();
      case kNamespace:
        return !cmeta_->namespace_.empty();
      case kUid:
        return !cmeta_->uid.empty();
      case kResourceVersion:
        return !cmeta_->resourceVersion.empty();
      case kAnnotations:
        return !cmeta_->annotations.empty();
    }
    return PresentMore(id);
  }
  void Write(int id, std::string* out) const override {
    switch (id) {
      case kName:
        return packed::AppendQuoted(cmeta_->name, out);
      case kNamespace:
        return packed::AppendQuoted(cmeta_->namespace_, out);
      case kUid:
        return packed::AppendQuoted(cmeta_->uid, out);
      case kResourceVersion:
        return packed::AppendQuoted(cmeta_->resourceVersion, out);
      case kAnnotations: {
        out->push_back('{');
        bool first = true;
        for (const auto& [k, v] : cmeta_->annotations) {
          if (!first) out->push_back(',');
          first = false;
          packed::AppendQuoted(k, out);
          out->push_back(':');
          packed::AppendQuoted(v, out);
        }
        out->push_back('}');
        return;
      }
    }
    WriteMore(id, out);
  }

 protected:
  virtual base::Error TakeMore(int id, const FieldValue& raw) = 0;
  virtual bool PresentMore(int id) const = 0;
  virtual void WriteMore(int id, std::string* out) const = 0;
  // Whether the read form keeps the annotation `key`: those under the
  // prefix; a kind may keep more.
  virtual bool KeepsAnnotationHere(std::string_view key) const {
    return KeepsAnnotation(*options_, key);
  }
  bool ReadForm() const { return options_ && options_->readForm; }

 private:
  ObjectMeta* meta_;
  const ObjectMeta* cmeta_;
  const DecodeOptions* options_ = nullptr;
  readMeta keep_;
};

// The packed rest is kept in one allocation: a varint length, then bytes.
std::shared_ptr<const void> StoreRest(const std::string& packedRest) {
  std::string header;
  size_t n = packedRest.size();
  do {
    uint8_t b = uint8_t(n & 0x7f);
    n >>= 7;
    header.push_back(char(n ? (b | 0x80) : b));
  } while (n);
  auto block = std::make_shared_for_overwrite<char[]>(header.size() + packedRest.size());
  memcpy(block.get(), header.data(), header.size());
  memcpy(block.get() + header.size(), packedRest.data(), packedRest.size());
  return std::shared_ptr<const void>(block, block.get());
}

std::string_view RestView(const std::shared_ptr<const void>& rest) {
  if (!rest) return {};
  const auto* p = static_cast<const uint8_t*>(rest.get());
  size_t n = 0;
  int shift = 0;
  size_t i = 0;
  for (;; ++i, shift += 7) {
    n |= size_t(p[i] & 0x7f) << shift;
    if (!(p[i] & 0x80)) break;
  }
  return std::string_view(reinterpret_cast<const char*>(p + i + 1), n);
}

// Parses `json` through `binding` into `rest`, then checks the metadata. The
// read form keeps no rest: the packed text goes to a buffer of the thread,
// so that decoding leaves no freed blocks between the kept ones.
base::Error Decode(std::string_view json, std::string_view kind, packed::Binding* binding,
                   const ObjectMeta& meta, const DecodeOptions& options,
                   std::shared_ptr<const void>* rest) {
  thread_local std::string scratch;
  std::string whole;
  std::string& out = options.readForm ? scratch : whole;
  out.clear();
  if (!options.readForm) out.reserve(json.size() / 2);
  if (auto err = packed::Pack(json, binding, &out))
    return base::Errorf("cannot decode %s: %v", kind, err);
  if (meta.name.empty()) return base::Errorf("cannot decode %s: object has no metadata.name", kind);
  if (options.readForm) {
    // A large object must not pin its size in the buffer of every thread.
    if (scratch.capacity() > (64 << 10)) std::string().swap(scratch);
  } else {
    *rest = StoreRest(out);
  }
  return {};
}

// --- PersistentVolume --------------------------------------------------------

enum PvField { kCsi = kMetaFields, kCsiDriver, kCsiVolumeHandle, kPvVac, kPvFields };
// Fields that only the read form's decoding takes, to keep what the in-tree
// translation reads: the labels, then the in-tree sources.
enum PvReadField { kPvLabels = kPvFields, kInTreeFirst };

// The volume sources of the in-tree plugins that CSI drivers replaced: the
// ones the modifier's in-tree translation knows.
constexpr std::string_view kInTreeSources[] = {
    "awsElasticBlockStore", "gcePersistentDisk", "azureDisk",      "azureFile",
    "cinder",               "vsphereVolume",     "portworxVolume",
};
// The labels and annotations that translation reads besides the source.
constexpr std::string_view kInTreeLabels[] = {"failure-domain.beta.kubernetes.io/zone",
                                              "topology.kubernetes.io/zone"};
constexpr std::string_view kInTreeAnnotation = "kubernetes.io/azure-file-resource-group";

const std::vector<TypedField>& PvFields() {
  static const auto* fields = new std::vector<TypedField>(WithMeta({
      {{"spec", "csi"}, true},
      {{"spec", "csi", "driver"}},
      {{"spec", "csi", "volumeHandle"}},
      {{"spec", "volumeAttributesClassName"}},
  }));
  return *fields;
}

const std::vector<TypedField>& PvReadFields() {
  static const auto* fields = [] {
    auto* f = new std::vector<TypedField>(PvFields());
    f->push_back({{"metadata", "labels"}});
    for (std::string_view source : kInTreeSources) f->push_back({{"spec", source}});
    return f;
  }();
  return *fields;
}

// What the read form of a volume found of its in-tree source while decoding.
struct inTreeFound {
  std::string_view source;  // empty: none
  std::string sourceJson;
  std::string labelsJson;  // the object's labels, or empty
};

class pvBinding : public metaBinding {
 public:
  pvBinding(PersistentVolume* pv, const DecodeOptions* options, inTreeFound* inTree)
      : metaBinding(&pv->metadata, options, readMeta{.uid = false, .annotations = true}),
        pv_(pv),
        cpv_(pv),
        inTree_(inTree) {}
  explicit pvBinding(const PersistentVolume* pv)
      : metaBinding(&pv->metadata), pv_(nullptr), cpv_(pv) {}
  const std::vector<TypedField>& Fields() const override {
    return ReadForm() ? PvReadFields() : PvFields();
  }

 protected:
  // The resource group of an in-tree Azure File volume, until the decoding
  // knows whether the volume is one.
  bool KeepsAnnotationHere(std::string_view key) const override {
    return key == kInTreeAnnotation || metaBinding::KeepsAnnotationHere(key);
  }
  base::Error TakeMore(int id, const FieldValue& raw) override {
    if (id >= kPvLabels) {
      if (raw.kind == FieldValue::kString) return base::Error::New("expected an object");
      if (raw.kind == FieldValue::kNull) return {};
      if (id == kPvLabels) {
        inTree_->labelsJson.assign(raw.text);
      } else if (inTree_->source.empty()) {
        inTree_->source = kInTreeSources[id - kInTreeFirst];
        inTree_->sourceJson.assign(raw.text);
      }
      return {};
    }
    switch (id) {
      case kCsi:
        pv_->csi.emplace();
        return {};
      case kCsiDriver:
        return TakeString(raw, &pv_->csi->driver);
      case kCsiVolumeHandle:
        return TakeString(raw, &pv_->csi->volumeHandle);
      case kPvVac:
        return TakeString(raw, &pv_->volumeAttributesClassName);
    }
    return {};
  }
  bool PresentMore(int id) const override {
    switch (id) {
      case kCsi:
        return cpv_->csi.has_value();
      // Only where the original had them, or where they have been set: a
      // volume source without a handle must not gain an empty one.
      case kCsiDriver:
        return cpv_->csi.has_value() && !cpv_->csi->driver.empty();
      case kCsiVolumeHandle:
        return cpv_->csi.has_value() && !cpv_->csi->volumeHandle.empty();
      case kPvVac:
        return !cpv_->volumeAttributesClassName.empty();
    }
    return false;
  }
  void WriteMore(int id, std::string* out) const override {
    switch (id) {
      case kCsiDriver:
        return packed::AppendQuoted(cpv_->csi->driver, out);
      case kCsiVolumeHandle:
        return packed::AppendQuoted(cpv_->csi->volumeHandle, out);
      case kPvVac:
        return packed::AppendQuoted(cpv_->volumeAttributesClassName, out);
    }
  }

 private:
  PersistentVolume* pv_;
  const PersistentVolume* cpv_;
  inTreeFound* inTree_ = nullptr;
};

// Keeps what the in-tree translation of `pv` (read form, without a CSI
// source) reads: the source as the rest, with the zone labels; the
// resource-group annotation only on such a volume.
base::Error KeepInTree(const inTreeFound& found, PersistentVolume* pv) {
  if (found.source.empty() || pv->csi) {
    pv->metadata.annotations.Erase(kInTreeAnnotation);
    return {};
  }
  std::string reduced = "{";
  std::vector<std::pair<std::string, std::string>> labels;
  if (!found.labelsJson.empty()) {
    if (auto err = json::ParseStringPairs(found.labelsJson, &labels))
      return base::Errorf("metadata.labels: %v", err);
  }
  std::erase_if(labels, [](const auto& l) {
    return std::find(std::begin(kInTreeLabels), std::end(kInTreeLabels), l.first) ==
           std::end(kInTreeLabels);
  });
  if (!labels.empty()) {
    reduced += "\"metadata\":{\"labels\":{";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) reduced.push_back(',');
      packed::AppendQuoted(labels[i].first, &reduced);
      reduced.push_back(':');
      packed::AppendQuoted(labels[i].second, &reduced);
    }
    reduced += "}},";
  }
  reduced += "\"spec\":{";
  packed::AppendQuoted(found.source, &reduced);
  reduced.push_back(':');
  reduced += found.sourceJson;
  reduced += "}}";
  // Packed as a whole-form object whose typed fields are all absent, so that
  // ToJson merges them in as for any other.
  PersistentVolume holder;
  pvBinding binding(&holder, nullptr, nullptr);
  std::string out;
  if (auto err = packed::Pack(reduced, &binding, &out)) return err;
  pv->rest = StoreRest(out);
  return {};
}

// --- PersistentVolumeClaim ---------------------------------------------------

enum PvcField { kVolumeName = kMetaFields, kPvcVac, kPhase };

const std::vector<TypedField>& PvcFields() {
  static const auto* fields = new std::vector<TypedField>(WithMeta({
      {{"spec", "volumeName"}},
      {{"spec", "volumeAttributesClassName"}},
      {{"status", "phase"}},
  }));
  return *fields;
}

class pvcBinding : public metaBinding {
 public:
  pvcBinding(PersistentVolumeClaim* pvc, const DecodeOptions* options)
      : metaBinding(&pvc->metadata, options, readMeta{.uid = true, .annotations = true}),
        pvc_(pvc),
        cpvc_(pvc) {}
  explicit pvcBinding(const PersistentVolumeClaim* pvc)
      : metaBinding(&pvc->metadata), pvc_(nullptr), cpvc_(pvc) {}
  const std::vector<TypedField>& Fields() const override { return PvcFields(); }

 protected:
  base::Error TakeMore(int id, const FieldValue& raw) override {
    switch (id) {
      case kVolumeName:
        return TakeString(raw, &pvc_->volumeName);
      case kPvcVac:
        return TakeString(raw, &pvc_->volumeAttributesClassName);
      case kPhase:
        return TakeString(raw, &pvc_->phase);
    }
    return {};
  }
  bool PresentMore(int id) const override {
    switch (id) {
      case kVolumeName:
        return !cpvc_->volumeName.empty();
      case kPvcVac:
        return !cpvc_->volumeAttributesClassName.empty();
      case kPhase:
        return !cpvc_->phase.empty();
    }
    return false;
  }
  void WriteMore(int id, std::string* out) const override {
    switch (id) {
      case kVolumeName:
        return packed::AppendQuoted(cpvc_->volumeName, out);
      case kPvcVac:
        return packed::AppendQuoted(cpvc_->volumeAttributesClassName, out);
      case kPhase:
        return packed::AppendQuoted(cpvc_->phase, out);
    }
  }

 private:
  PersistentVolumeClaim* pvc_;
  const PersistentVolumeClaim* cpvc_;
};

// --- Lease ---------------------------------------------------------------------

enum LeaseField { kHolder = kMetaFields };

const std::vector<TypedField>& LeaseFields() {
  static const auto* fields = new std::vector<TypedField>(WithMeta({{{"spec", "holderIdentity"}}}));
  return *fields;
}

class leaseBinding : public metaBinding {
 public:
  leaseBinding(Lease* l, const DecodeOptions* options)
      : metaBinding(&l->metadata, options, readMeta{}), lease_(l), clease_(l) {}
  explicit leaseBinding(const Lease* l) : metaBinding(&l->metadata), lease_(nullptr), clease_(l) {}
  const std::vector<TypedField>& Fields() const override { return LeaseFields(); }

 protected:
  base::Error TakeMore(int id, const FieldValue& raw) override {
    if (id != kHolder) return {};
    if (raw.kind == FieldValue::kNull) {
      lease_->holderIdentity.reset();
      return {};
    }
    if (raw.kind != FieldValue::kString) return base::Error::New("expected a string");
    lease_->holderIdentity = std::string(raw.text);
    return {};
  }
  bool PresentMore(int id) const override {
    return id == kHolder && clease_->holderIdentity.has_value();
  }
  void WriteMore(int id, std::string* out) const override {
    if (id == kHolder) packed::AppendQuoted(*clease_->holderIdentity, out);
  }

 private:
  Lease* lease_;
  const Lease* clease_;
};

}  // namespace

base::Error PersistentVolume::FromJson(std::string_view json, const DecodeOptions& options,
                                       std::shared_ptr<PersistentVolume>* out) {
  auto pv = std::make_shared<PersistentVolume>();
  inTreeFound inTree;
  pvBinding binding(pv.get(), &options, &inTree);
  if (auto err = Decode(json, "PersistentVolume", &binding, pv->metadata, options, &pv->rest))
    return err;
  if (options.readForm) {
    if (auto err = KeepInTree(inTree, pv.get()))
      return base::Errorf("cannot decode PersistentVolume: %v", err);
  }
  *out = std::move(pv);
  return {};
}

std::string PersistentVolume::ToJson() const {
  std::string out;
  packed::Unpack(RestView(rest), pvBinding(this), &out);
  return out;
}

std::shared_ptr<PersistentVolume> PersistentVolume::Clone() const {
  return std::make_shared<PersistentVolume>(*this);
}

base::Error PersistentVolumeClaim::FromJson(std::string_view json, const DecodeOptions& options,
                                            std::shared_ptr<PersistentVolumeClaim>* out) {
  auto pvc = std::make_shared<PersistentVolumeClaim>();
  pvcBinding binding(pvc.get(), &options);
  if (auto err =
          Decode(json, "PersistentVolumeClaim", &binding, pvc->metadata, options, &pvc->rest))
    return err;
  *out = std::move(pvc);
  return {};
}

std::string PersistentVolumeClaim::ToJson() const {
  std::string out;
  packed::Unpack(RestView(rest), pvcBinding(this), &out);
  return out;
}

std::shared_ptr<PersistentVolumeClaim> PersistentVolumeClaim::Clone() const {
  return std::make_shared<PersistentVolumeClaim>(*this);
}

base::Error Lease::FromJson(std::string_view json, const DecodeOptions& options,
                            std::shared_ptr<Lease>* out) {
  auto lease = std::make_shared<Lease>();
  leaseBinding binding(lease.get(), &options);
  if (auto err = Decode(json, "Lease", &binding, lease->metadata, options, &lease->rest))
    return err;
  *out = std::move(lease);
  return {};
}

std::string Lease::ToJson() const {
  std::string out;
  packed::Unpack(RestView(rest), leaseBinding(this), &out);
  return out;
}

std::string DeletedFinalStateUnknown::ToJson() const {
  std::string out = "{\"key\":";
  packed::AppendQuoted(key, &out);
  out += ",\"obj\":";
  out += obj ? obj->ToJson() : "null";
  out += "}";
  return out;
}

}  // namespace corvane::kube
