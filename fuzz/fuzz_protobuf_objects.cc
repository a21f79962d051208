// Fuzzes the protobuf readers: watch frames and their envelope, volumes and
// claims into the read form, a bookmark's version. The first byte picks:
// - even: the rest is raw bytes, read as a frame, a volume, a claim and a
//   bookmark's object, and cut as a stream at places the input picks; each
//   gives a value or an error, never a crash;
// - odd: the rest describes a volume or a claim, which is written in both of
//   the server's encodings (protobuf as kube-apiserver writes it, with
//   fields the reader skips; JSON as Go writes it) and read from each: the
//   two objects must be the same, or both encodings refused.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/kubeapi/wire.h"
#include "pkg/kubeobjects/objects.h"
#include "tests/fakes/protobuf_writer.h"
#include "tests/fakes/read_form_view.h"

namespace corvane::kube {
namespace {

using fakes::ProtobufWriter;
using nlohmann::json;

const DecodeOptions kRead{.readForm = true, .annotationPrefix = "a/"};

void RawBytes(fuzz::Fields& in) {
  const uint8_t cut = in.Byte();
  const std::string_view bytes = in.Rest();
  WatchEvent ev;
  if (base::Error err = ParseWatchFrame(bytes, &ev)) {
    FUZZ_CHECK(!err.message().empty(), "");
  } else {
    FUZZ_CHECK(ev.protobuf && !ev.type.empty(), ev.type);
  }
  std::shared_ptr<PersistentVolume> pv;
  if (!PersistentVolume::FromProtobuf(bytes, kRead, &pv))
    FUZZ_CHECK(!pv->Name().empty() && json::accept(pv->ToJson()), pv->ToJson());
  std::shared_ptr<PersistentVolumeClaim> pvc;
  if (!PersistentVolumeClaim::FromProtobuf(bytes, kRead, &pvc))
    FUZZ_CHECK(!pvc->Name().empty() && json::accept(pvc->ToJson()), pvc->ToJson());
  std::string rv;
  std::optional<std::string> end;
  (void)ReadProtobufVersion(bytes, "k8s.io/initial-events-end", &rv, &end);
  // As a stream in chunks of `cut` bytes: what it gives does not depend on
  // where it is cut.
  auto frames = [&](size_t chunk) {
    WatchFrameSplitter s(1 << 16);
    std::vector<std::string> got;
    bool stopped;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      if (s.Feed(bytes.substr(at, chunk),
                 [&](std::string_view f) {
                   got.emplace_back(f);
                   return true;
                 },
                 &stopped))
        return std::make_pair(got, std::string("error"));
    }
    return std::make_pair(got, std::string(s.Partial() ? "partial" : "whole"));
  };
  FUZZ_CHECK(frames(cut % 16 + 1) == frames(bytes.size() + 1), std::string(bytes));
}

// --- A volume or claim in both encodings -------------------------------------------

// Texts the JSON side can carry: the input's bytes, those above ASCII
// turned into two- and three-byte characters.
std::string Text(fuzz::Fields& in) {
  std::string out;
  for (char c : in.Text('\x01')) {
    if (uint8_t(c) < 0x80) {
      out.push_back(c);
    } else {
      out += (uint8_t(c) & 1) ? "\xc3\xa9" : "\xe2\x80\xa8";  // é, U+2028
    }
  }
  return out;
}

// A field of an in-tree source as Go's type has it.
struct goField {
  uint32_t number;
  const char* name;
  enum { kString, kInt32, kBool, kSecretRef } kind;
  bool pointer;    // written in protobuf only when set
  bool omitEmpty;  // JSON
};
struct goSource {
  uint32_t number;
  const char* name;
  std::vector<goField> fields;
};
const goSource kSources[] = {
    {1, "gcePersistentDisk",
     {{1, "pdName", goField::kString, false, false},
      {2, "fsType", goField::kString, false, true},
      {3, "partition", goField::kInt32, false, true},
      {4, "readOnly", goField::kBool, false, true}}},
    {2, "awsElasticBlockStore",
     {{1, "volumeID", goField::kString, false, false},
      {2, "fsType", goField::kString, false, true},
      {3, "partition", goField::kInt32, false, true},
      {4, "readOnly", goField::kBool, false, true}}},
    {8, "cinder",
     {{1, "volumeID", goField::kString, false, false},
      {2, "fsType", goField::kString, false, true},
      {3, "readOnly", goField::kBool, false, true},
      {4, "secretRef", goField::kSecretRef, true, true}}},
    {13, "azureFile",
     {{1, "secretName", goField::kString, false, false},
      {2, "shareName", goField::kString, false, false},
      {3, "readOnly", goField::kBool, false, true},
      {4, "secretNamespace", goField::kString, true, false}}},
    {14, "vsphereVolume",
     {{1, "volumePath", goField::kString, false, false},
      {2, "fsType", goField::kString, false, true},
      {3, "storagePolicyName", goField::kString, false, true},
      {4, "storagePolicyID", goField::kString, false, true}}},
    {16, "azureDisk",
     {{1, "diskName", goField::kString, false, false},
      {2, "diskURI", goField::kString, false, false},
      {3, "cachingMode", goField::kString, true, true},
      {4, "fsType", goField::kString, true, true},
      {5, "readOnly", goField::kBool, true, true},
      {6, "kind", goField::kString, true, true}}},
    {18, "portworxVolume",
     {{1, "volumeID", goField::kString, false, false},
      {2, "fsType", goField::kString, false, true},
      {3, "readOnly", goField::kBool, false, true}}},
};

// Writes an in-tree source described by the input in both encodings.
void Source(fuzz::Fields& in, const goSource& s, ProtobufWriter* pb, json* js) {
  *js = json::object();
  for (const goField& f : s.fields) {
    const uint8_t how = in.Byte();
    const bool set = !f.pointer || (how & 1);
    if (!set) {
      if (!f.omitEmpty) (*js)[f.name] = nullptr;  // a nil pointer without omitempty
      continue;
    }
    switch (f.kind) {
      case goField::kString: {
        std::string v = (how & 2) ? Text(in) : "";
        pb->Bytes(f.number, v);
        if (!(f.omitEmpty && !f.pointer && v.empty())) (*js)[f.name] = v;
        break;
      }
      case goField::kInt32: {
        int32_t v = int32_t(int8_t(in.Byte())) * ((how & 2) ? 100000 : 1);
        pb->Number(f.number, uint64_t(int64_t(v)));  // sign-extended, as int32 is
        if (!(f.omitEmpty && v == 0)) (*js)[f.name] = v;
        break;
      }
      case goField::kBool: {
        bool v = how & 2;
        pb->Number(f.number, v);
        if (!(f.omitEmpty && !f.pointer && !v)) (*js)[f.name] = v;
        break;
      }
      case goField::kSecretRef: {
        std::string name = (how & 2) ? Text(in) : "", ns = (how & 4) ? Text(in) : "";
        pb->Message(f.number, ProtobufWriter().Bytes(1, name).Bytes(2, ns));
        json ref = json::object();
        if (!name.empty()) ref["name"] = name;
        if (!ns.empty()) ref["namespace"] = ns;
        (*js)[f.name] = ref;
        break;
      }
    }
  }
}

template <typename T>
void ExpectSame(const std::string& pb, const json& js) {
  std::shared_ptr<T> fromPb, fromJson;
  const std::string text = js.dump();
  base::Error pbErr = T::FromProtobuf(pb, kRead, &fromPb);
  base::Error jsonErr = T::FromJson(text, kRead, &fromJson);
  FUZZ_CHECK(bool(pbErr) == bool(jsonErr),
             text + "\nprotobuf: " + pbErr.message() + "\nJSON: " + jsonErr.message());
  if (pbErr) return;
  const json a = fakes::ReadFormView(*fromPb), b = fakes::ReadFormView(*fromJson);
  FUZZ_CHECK(a == b, "from protobuf: " + a.dump() + "\nfrom JSON:     " + b.dump());
}

void BothEncodings(fuzz::Fields& in) {
  const uint8_t shape = in.Byte();
  const bool volume = shape & 1;
  const bool noise = shape & 2;  // fields the reader skips
  ProtobufWriter meta;
  json jmeta = json::object();
  const char* names[] = {"name", "namespace", "uid", "resourceVersion"};
  const uint32_t numbers[] = {1, 3, 5, 6};
  for (int i = 0; i < 4; ++i) {
    std::string v = Text(in);
    meta.Bytes(numbers[i], v);  // gogo writes every plain string
    if (!v.empty()) jmeta[names[i]] = v;
    if (noise && i == 1) meta.Number(7, 3).Message(8, ProtobufWriter().Number(1, 1700000000));
  }
  std::map<std::string, std::string> annotations, labels;
  for (int n = in.Byte() % 6; n > 0; --n) {
    const uint8_t k = in.Byte() % 4;
    std::string key = k == 0 ? "a/" + Text(in)
                      : k == 1 ? "kubernetes.io/azure-file-resource-group"
                               : Text(in);
    annotations[key] = Text(in);
  }
  for (int n = in.Byte() % 4; n > 0; --n) {
    const uint8_t k = in.Byte() % 3;
    std::string key = k == 0   ? "topology.kubernetes.io/zone"
                      : k == 1 ? "failure-domain.beta.kubernetes.io/zone"
                               : Text(in);
    labels[key] = Text(in);
  }
  for (const auto& [k, v] : labels) meta.Entry(11, k, v);
  for (const auto& [k, v] : annotations) meta.Entry(12, k, v);
  if (noise)
    meta.Bytes(14, "kubernetes.io/pv-protection").Message(17, ProtobufWriter().Bytes(1, "m"));
  if (!labels.empty()) jmeta["labels"] = labels;
  if (!annotations.empty()) jmeta["annotations"] = annotations;

  ProtobufWriter obj;
  obj.Message(1, meta);
  json js = {{"apiVersion", "v1"}, {"metadata", jmeta}};
  ProtobufWriter spec;
  json jspec = json::object();
  if (noise) spec.Entry(1, "storage", "1Gi");
  if (volume) {
    js["kind"] = "PersistentVolume";
    const uint8_t what = in.Byte();
    ProtobufWriter source;
    if (what & 1) {
      std::string driver = Text(in), handle = Text(in);
      source.Message(22, ProtobufWriter().Bytes(1, driver).Bytes(2, handle).Number(3, 0));
      json csi = json::object();
      csi["driver"] = driver;
      csi["volumeHandle"] = handle;
      jspec["csi"] = csi;
    }
    if (const size_t s = (what >> 1) % 8; s > 0) {
      ProtobufWriter pb;
      json j;
      Source(in, kSources[s - 1], &pb, &j);
      source.Message(kSources[s - 1].number, pb);
      jspec[kSources[s - 1].name] = j;
    }
    spec.Message(2, source);
    std::string vac = (what & 0x10) ? Text(in) : "";
    spec.Bytes(10, vac);
    if (!vac.empty()) jspec["volumeAttributesClassName"] = vac;
  } else {
    js["kind"] = "PersistentVolumeClaim";
    std::string volumeName = Text(in), vac = Text(in), phase = Text(in);
    spec.Bytes(3, volumeName).Bytes(9, vac);
    if (!volumeName.empty()) jspec["volumeName"] = volumeName;
    if (!vac.empty()) jspec["volumeAttributesClassName"] = vac;
    ProtobufWriter status;
    status.Bytes(1, phase);
    obj.Message(3, status);
    if (!phase.empty()) js["status"] = {{"phase", phase}};
  }
  obj.Message(2, spec);
  js["spec"] = jspec;
  if (volume) {
    ExpectSame<PersistentVolume>(obj.str(), js);
  } else {
    ExpectSame<PersistentVolumeClaim>(obj.str(), js);
  }
}

}  // namespace
}  // namespace corvane::kube

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::Fields in(data, size);
  if (in.Byte() & 1) {
    corvane::kube::BothEncodings(in);
  } else {
    corvane::kube::RawBytes(in);
  }
  return 0;
}
