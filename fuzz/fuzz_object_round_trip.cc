// Fuzzes the typed objects' way through the process: a PV, PVC or Lease
// read from JSON, written back, read again, copied, given an annotation and
// patched. Properties: the written JSON equals the input apart from what the
// cache drops (metadata.managedFields); reading it again gives the same
// text; the patch from the object to its annotated copy, applied by the
// simulator's patch code to the old JSON, gives the new JSON, and holds
// nothing but annotations.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/util/patch.h"
#include "tools/apiserver-sim/patch.h"

namespace corvane {
namespace {

using Json = nlohmann::json;

// The input as the cache keeps it: without managedFields; typed fields
// that are null or empty read as absent (the objects keep "" for absent)
// and so are not written, nor is a null or empty annotation map.
// A typed field: its path, and whether "" reads as absent too (not so for
// a Lease holder, where "" is a holder of its own).
struct Path {
  std::vector<const char*> keys;
  bool emptyIsAbsent = true;
};

Json Expected(const Json& in, const std::vector<Path>& typed) {
  Json want = in;
  if (!want.is_object() || !want.contains("metadata") || !want["metadata"].is_object())
    return want;
  want["metadata"].erase("managedFields");
  for (const Path& path : typed) {
    Json* parent = &want;
    const auto& keys = path.keys;
    for (size_t i = 0; parent && i + 1 < keys.size(); ++i) {
      auto it = parent->find(keys[i]);
      parent = it != parent->end() && it->is_object() ? &*it : nullptr;
    }
    if (!parent) continue;
    auto it = parent->find(keys.back());
    if (it == parent->end()) continue;
    bool empty = (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                 (it->is_object() && it->empty());
    if (it->is_null() || (path.emptyIsAbsent && empty))
      parent->erase(it);
  }
  return want;
}

// The typed fields of each kind.
template <typename T>
std::vector<Path> Typed() {
  std::vector<Path> meta = {{{"metadata", "namespace"}},
                            {{"metadata", "uid"}},
                            {{"metadata", "resourceVersion"}},
                            {{"metadata", "annotations"}}};
  std::vector<Path> more;
  if constexpr (std::is_same_v<T, kube::PersistentVolume>) {
    more = {{{"spec", "volumeAttributesClassName"}},
            {{"spec", "csi", "driver"}},
            {{"spec", "csi", "volumeHandle"}}};
  } else if constexpr (std::is_same_v<T, kube::PersistentVolumeClaim>) {
    more = {{{"spec", "volumeName"}}, {{"spec", "volumeAttributesClassName"}}, {{"status", "phase"}}};
  } else {
    more = {{{"spec", "holderIdentity"}, false}};
  }
  meta.insert(meta.end(), more.begin(), more.end());
  return meta;
}

// Whether some object of the text repeats a key: the cache keeps every
// copy while JSON readers keep only the last, so no equality can hold. API
// servers never send such objects. Asked of the text the cache wrote, which
// the reference reader must parse: the input may not parse for it where the
// cache skips a part unread (managedFields).
bool HasDuplicateKeys(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool dup = false;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty())
      dup |= !open.back().insert(parsed.get<std::string>()).second;
    return true;
  };
  (void)Json::parse(text, cb, false);
  return dup;
}

template <typename T>
std::shared_ptr<T> Copy(const T& obj) {
  return std::make_shared<T>(obj);
}

template <typename T>
void RoundTrip(std::string_view input) {
  std::shared_ptr<T> obj;
  if (T::FromJson(input, &obj)) return;
  const std::string written = obj->ToJson();
  std::string context = std::string(input) + "\nwritten: " + written;

  Json in = Json::parse(input, nullptr, false);
  Json out = Json::parse(written, nullptr, false);
  FUZZ_CHECK(!out.is_discarded(), "written JSON does not parse: " + context);
  if (HasDuplicateKeys(written)) return;
  if (!in.is_discarded()) FUZZ_CHECK(out == Expected(in, Typed<T>()), context);

  std::shared_ptr<T> again;
  base::Error err = T::FromJson(written, &again);
  FUZZ_CHECK(!err, "written JSON does not read back: " + err.message() + "\n" + context);
  FUZZ_CHECK(again->ToJson() == written, "read back: " + again->ToJson() + "\n" + context);

  auto changed = Copy(*obj);
  changed->MutableAnnotations().Set("fuzz.corvane.example/iops", "4000");
  std::string patch;
  err = util::GetPatchData(*obj, *changed, &patch);
  FUZZ_CHECK(!err, err.message() + "\n" + context);
  Json p = Json::parse(patch);
  FUZZ_CHECK(p.size() == 1 && p["metadata"].size() == 1 && p["metadata"].contains("annotations"),
             "patch touches more than annotations: " + patch + "\n" + context);

  Json applied;
  sim::ApiStatus st = sim::ApplyPatch(sim::PatchType::kStrategicMerge, out, patch, &applied);
  FUZZ_CHECK(st.ok(), st.message() + "\n" + context);
  Json want = Json::parse(changed->ToJson());
  FUZZ_CHECK(applied == want, "patch " + patch + " gives " + applied.dump() + "\nwant " +
                                   want.dump() + "\n" + context);

  // The caches keep the read form: the same change gives the same patch,
  // byte for byte.
  std::shared_ptr<T> read;
  const kube::DecodeOptions readForm{.readForm = true,
                                     .annotationPrefix = "fuzz.corvane.example/"};
  if (T::FromJson(input, readForm, &read)) return;
  auto readChanged = Copy(*read);
  readChanged->MutableAnnotations().Set("fuzz.corvane.example/iops", "4000");
  std::string readPatch;
  err = util::GetPatchData(*read, *readChanged, &readPatch);
  FUZZ_CHECK(!err, err.message() + "\n" + context);
  FUZZ_CHECK(readPatch == patch, "read form patch " + readPatch + "\nwhole form patch " + patch +
                                     "\n" + context);
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      corvane::RoundTrip<corvane::kube::PersistentVolume>(input);
      break;
    case 1:
      corvane::RoundTrip<corvane::kube::PersistentVolumeClaim>(input);
      break;
    case 2:
      corvane::RoundTrip<corvane::kube::Lease>(input);
      break;
  }
  return 0;
}
