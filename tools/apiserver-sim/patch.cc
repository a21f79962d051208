/*
 * Applies the three Kubernetes patch formats to a JSON object. The content type selects a format,
 * and ApplyPatch parses the body, checks its outer shape and hands it to the matching algorithm.
 * Merge and JSON patches are done by the nlohmann library, while strategic merges are done here by
 * StrategicMerge and MergeList, which call each other for nested objects and lists. Keys starting
 * with "$" steer the strategic merge and are not copied into the result. A null result from
 * StrategicMerge means that the value is to be removed.
 */
#include "tools/apiserver-sim/patch.h"

#include <algorithm>
#include <string>

namespace corvane::sim {

namespace {

// Parameters after the semicolon are ignored, so "application/json-patch+json; charset=utf-8" is
// still recognised. Without one, find returns npos and substr keeps the whole text.
std::string_view MediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto media = content_type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  return media;
}

bool IsDirective(const std::string& key) { return !key.empty() && key[0] == '$'; }

// A patch value without directive keys, as it is stored when it replaces
// what was there.
nlohmann::json WithoutDirectives(const nlohmann::json& value) {
  // A null member is an order to delete, which has no meaning in fresh content, so it is dropped:
  // {"a": null, "$patch": "replace", "b": 1} becomes {"b": 1}. Nulls that are list elements are
  // kept.
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) {
      if (!IsDirective(k) && !v.is_null()) out[k] = WithoutDirectives(v);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) {
      // A list element that asks for its own deletion is dropped.
      if (v.is_object() && v.contains("$patch") && v["$patch"] == "delete") continue;
      out.push_back(WithoutDirectives(v));
    }
    return out;
  }
  return value;
}

constexpr std::string_view kSetElementOrder = "$setElementOrder/";
constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";

// The result points into `patch` and is valid only while that lives. A directive whose value is
// not a list is treated as absent.
const nlohmann::json* Directive(const nlohmann::json& patch, std::string_view prefix,
                                const std::string& key) {
  auto it = patch.find(std::string(prefix) + key);
  return it == patch.end() || !it->is_array() ? nullptr : &*it;
}

// A list the patch merges instead of replacing: the patch then carries the
// list's new order ("$setElementOrder/<field>") beside the changed
// elements, and for a list of scalars the values to remove
// ("$deleteFromPrimitiveList/<field>"). Elements of a list of objects are
// matched by their merge key, the one key of the order's entries; an
// element {"$patch": "delete", key: ...} removes its match.
nlohmann::json MergeList(const nlohmann::json& current, const nlohmann::json* changes,
                         const nlohmann::json* order, const nlohmann::json* deletions) {
  nlohmann::json out = current.is_array() ? current : nlohmann::json::array();
  std::string mergeKey;
  // An order such as [{"name": "b"}, {"name": "a"}] gives the merge key "name". For scalars, or
  // with no order, the key stays empty and elements are compared as whole values.
  if (order && !order->empty() && order->front().is_object() && order->front().size() == 1)
    mergeKey = order->front().begin().key();
  auto sameElement = [&](const nlohmann::json& a, const nlohmann::json& b) {
    if (mergeKey.empty()) return a == b;
    return a.is_object() && b.is_object() && a.contains(mergeKey) && b.contains(mergeKey) &&
           a[mergeKey] == b[mergeKey];
  };
  // Removals come before additions, so a value named in both lists ends up present, at the end
  // until sorting.
  if (deletions) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& v : out) {
      if (std::find(deletions->begin(), deletions->end(), v) == deletions->end())
        kept.push_back(std::move(v));
    }
    out = std::move(kept);
  }
  if (changes && changes->is_array()) {
    for (const auto& change : *changes) {
      // The search covers elements appended by earlier changes too, so a value repeated in the
      // patch is not added twice.
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const nlohmann::json& e) { return sameElement(e, change); });
      if (change.is_object() && change.contains("$patch") && change["$patch"] == "delete") {
        // Deleting an element that is not there changes nothing.
        if (it != out.end()) out.erase(it);
      } else if (it != out.end()) {
        // Without a merge key a match is already equal to the change, so there is nothing to
        // merge.
        if (!mergeKey.empty()) *it = StrategicMerge(*it, change);
      } else {
        out.push_back(WithoutDirectives(change));
      }
    }
  }
  if (order) {
    auto rank = [&](const nlohmann::json& e) {
      size_t i = 0;
      while (i < order->size() && !sameElement((*order)[i], e)) ++i;
      return i;  // elements the order does not name go last
    };
    // With the order [c, a], the list [a, b, c] has ranks 1, 2 and 0 and becomes [c, a, b]. The
    // sort must be stable so that elements the order does not name keep their relative places.
    std::stable_sort(out.begin(), out.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
      return rank(a) < rank(b);
    });
  }
  return out;
}

}  // namespace

std::optional<PatchType> PatchTypeFromContentType(std::string_view content_type) {
  auto media = MediaType(content_type);
  if (media == "application/merge-patch+json") return PatchType::kMerge;
  if (media == "application/strategic-merge-patch+json") return PatchType::kStrategicMerge;
  if (media == "application/json-patch+json") return PatchType::kJson;
  return std::nullopt;
}

ApiStatus UnsupportedPatchType(std::string_view content_type) {
  return ApiStatus(415, "UnsupportedMediaType",
                   "the body of the request was in an unknown format - accepted media types "
                   "include: application/json-patch+json, application/merge-patch+json, "
                   "application/strategic-merge-patch+json (got \"" +
                       std::string(content_type) + "\")");
}

// Takes `target` by value and edits that copy, so the caller's object is untouched until the
// result is assigned. A patch that is not an object replaces the target outright.
nlohmann::json StrategicMerge(nlohmann::json target, const nlohmann::json& patch) {
  if (!patch.is_object()) return WithoutDirectives(patch);
  if (patch.contains("$patch")) {
    const auto& directive = patch["$patch"];
    if (directive == "replace") return WithoutDirectives(patch);
    // Null is the signal for removal: the recursive call below erases the key, and ApplyPatch
    // refuses it for the whole object.
    if (directive == "delete") return nullptr;
  }
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& [key, value] : patch.items()) {
    if (IsDirective(key)) {
      // A merged list whose elements did not change, only their order or
      // the scalars removed from it, appears through its directives alone.
      for (auto prefix : {kSetElementOrder, kDeleteFromPrimitiveList}) {
        if (key.starts_with(prefix)) {
          std::string field = key.substr(prefix.size());
          // A field that the patch also lists directly is merged under its own key further down,
          // and a field absent from the target has nothing to reorder. If both directives name the
          // field, this merge runs twice with the same result.
          if (patch.contains(field) || !target.contains(field)) continue;
          target[field] = MergeList(target[field], nullptr,
                                    Directive(patch, kSetElementOrder, field),
                                    Directive(patch, kDeleteFromPrimitiveList, field));
        }
      }
      continue;
    }
    if (value.is_null()) {
      target.erase(key);
      continue;
    }
    if (value.is_object()) {
      // A missing field is passed as null, which the nested call turns into an empty object.
      // Patching {} with {"a": {"b": null}} therefore gives {"a": {}}, without storing the null.
      auto merged = StrategicMerge(target.contains(key) ? target[key] : nlohmann::json(), value);
      if (merged.is_null()) {
        target.erase(key);
      } else {
        target[key] = std::move(merged);
      }
      continue;
    }
    const nlohmann::json* order = Directive(patch, kSetElementOrder, key);
    const nlohmann::json* deletions = Directive(patch, kDeleteFromPrimitiveList, key);
    // Only a directive for this field makes the list merge; without one, the assignment at the end
    // of the loop replaces the list whole.
    if (value.is_array() && (order || deletions)) {
      target[key] = MergeList(target.contains(key) ? target[key] : nlohmann::json(), &value, order,
                              deletions);
      continue;
    }
    target[key] = WithoutDirectives(value);
  }
  // This runs after the merge, so it also removes fields the patch has just set but not listed.
  // Keeping [b, c] while setting c turns {a, b} into {b, c}.
  if (patch.contains("$retainKeys") && patch["$retainKeys"].is_array()) {
    const auto& keep = patch["$retainKeys"];
    for (auto it = target.begin(); it != target.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) {
        it = target.erase(it);
      } else {
        ++it;
      }
    }
  }
  return target;
}

ApiStatus ApplyPatch(PatchType type, const nlohmann::json& original, std::string_view patch,
                     nlohmann::json* out) {
  // With exceptions off, malformed text comes back as a discarded value, which becomes a bad
  // request.
  nlohmann::json doc = nlohmann::json::parse(patch, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return ApiStatus::BadRequest("error decoding patch: invalid JSON in patch body");
  }
  switch (type) {
    case PatchType::kMerge:
      if (!doc.is_object()) return ApiStatus::BadRequest("merge patch is not a JSON object");
      *out = original;
      // In a JSON merge patch, null removes a field and a list replaces the old one entirely.
      out->merge_patch(doc);
      return {};
    case PatchType::kStrategicMerge:
      if (!doc.is_object()) {
        return ApiStatus::BadRequest("strategic merge patch is not a JSON object");
      }
      *out = StrategicMerge(original, doc);
      if (out->is_null()) return ApiStatus::BadRequest("the patch deletes the whole object");
      return {};
    case PatchType::kJson:
      if (!doc.is_array()) return ApiStatus::BadRequest("JSON patch is not a JSON array");
      // The library patches a copy and throws when an operation fails, including a "test" that
      // does not hold, so `out` is not left with half of the operations applied.
      try {
        *out = original.patch(doc);
      } catch (const nlohmann::json::exception& e) {
        return ApiStatus(422, "Invalid",
                         std::string("the JSON patch could not be applied: ") + e.what());
      }
      return {};
  }
  return ApiStatus::BadRequest("unknown patch type");
}

}  // namespace corvane::sim
