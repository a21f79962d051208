// Fuzzes strategic merge patches between two arbitrary states of an object
// of one kind: the patch corvane computes, applied by the simulator's patch
// code to the old state, must give the new state. The input is a JSON array
// [kind, old, new]; states holding null or keys beginning with "$" cannot be
// told apart from removals and directives by any merge patch, so they are
// left out.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/util/patch.h"
#include "tools/apiserver-sim/patch.h"

namespace {

using Json = nlohmann::json;

// Whether a state holds null (a removal, in a patch) or a key beginning
// with "$" (a directive, in a patch): no object field looks like either.
bool HoldsNull(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if ((!k.empty() && k[0] == '$') || HoldsNull(e)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (HoldsNull(e)) return true;
    }
  }
  return false;
}

// Whether a list the kind merges holds two elements with one merge key (or
// one scalar twice): such lists are invalid objects, and no patch can say
// which twin it means.
bool HoldsTwins(const Json& obj, const corvane::util::PatchSchema& schema) {
  for (const auto& [path, rule] : schema.mergedLists) {
    const Json* v = &obj;
    size_t from = 0;
    while (v && from <= path.size()) {
      size_t dot = path.find('.', from);
      std::string key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      auto it = v->is_object() ? v->find(key) : v->end();
      v = v->is_object() && it != v->end() ? &*it : nullptr;
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    if (!v || !v->is_array()) continue;
    std::vector<Json> seen;
    for (const Json& e : *v) {
      Json id = rule.mergeKey.empty() ? e : (e.is_object() && e.contains(rule.mergeKey) ? e[rule.mergeKey] : Json());
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
      seen.push_back(id);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  Json in = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (!in.is_array() || in.size() != 3 || !in[0].is_string() || !in[1].is_object() ||
      !in[2].is_object() || HoldsNull(in[1]) || HoldsNull(in[2]))
    return 0;
  const std::string kind = in[0].get<std::string>();
  const auto& schema = util::SchemaForKind(kind);
  if (HoldsTwins(in[1], schema) || HoldsTwins(in[2], schema)) return 0;
  const std::string oldText = in[1].dump(), newText = in[2].dump();
  std::string patch;
  base::Error err = util::CreateTwoWayMergePatch(oldText, newText, schema, &patch);
  if (err) return 0;  // lists the kind merges by key may refuse elements without the key
  Json applied;
  sim::ApiStatus st = sim::ApplyPatch(sim::PatchType::kStrategicMerge, in[1], patch, &applied);
  FUZZ_CHECK(st.ok(), st.message() + "\npatch " + patch);
  FUZZ_CHECK(applied == in[2], kind + "\nold " + oldText + "\nnew " + newText + "\npatch " + patch +
                                   "\ngives " + applied.dump());
  return 0;
}
