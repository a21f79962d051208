/*
 * Turns two states of an object into one patch document. GetPatchData encodes both objects and
 * picks the rules by kind, then CreateTwoWayMergePatch parses the texts and lets `differ` walk
 * them side by side. The walk is mutually recursive: diffMaps hands lists to diffSlices, which
 * hands lists of objects to diffListsOfMaps, which calls diffMaps again for each matched pair. The
 * dotted path carried along selects the list rules. Any error ends the walk, and the caller's
 * patch string is assigned only once the whole document has been built.
 */
#include "pkg/util/patch.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"

namespace corvane::util {
namespace {

using Json = nlohmann::json;

// These prefixes are directive names of the strategic merge patch format. They are joined with the
// list's own key and written next to it, for example "$setElementOrder/finalizers" inside
// "metadata".
constexpr std::string_view kSetElementOrderPrefix = "$setElementOrder/";
constexpr std::string_view kDeleteFromPrimitiveListPrefix = "$deleteFromPrimitiveList/";

// Value kinds as JSON knows them; numbers of any representation are one kind.
enum class valueKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Integers and floats share one kind, so 1 and 1.0 go on to the comparison by value, where they
// are equal and produce no patch.
valueKind kindOf(const Json& v) {
  if (v.is_null()) return valueKind::kNull;
  if (v.is_boolean()) return valueKind::kBool;
  if (v.is_number()) return valueKind::kNumber;
  if (v.is_string()) return valueKind::kString;
  if (v.is_array()) return valueKind::kArray;
  return valueKind::kObject;
}

// The text by which list elements are ordered and matched: a string as it
// is, anything else in its JSON form.
std::string sortText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string childPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Holds nothing but a reference to the rules, so the schema must outlive it. Results go into the
// JSON values that callers pass in.
class differ {
 public:
  explicit differ(const PatchSchema& schema) : schema_(schema) {}

  // Fills `patch` with what turns `original` into `modified`.
  base::Error diffMaps(const Json& original, const Json& modified, const std::string& path,
                       Json* patch) const {
    for (const auto& [key, modValue] : modified.items()) {
      auto origIt = original.find(key);
      if (origIt == original.end()) {
        (*patch)[key] = modValue;  // added
        continue;
      }
      const Json& origValue = *origIt;
      // Values of different kinds cannot be merged, so the new one replaces the old one whole.
      if (kindOf(origValue) != kindOf(modValue)) {
        (*patch)[key] = modValue;
        continue;
      }
      const std::string sub = childPath(path, key);
      if (origValue.is_object()) {
        // The nested patch is built apart and attached only when it holds something, so an
        // unchanged submap leaves no empty object behind and equal inputs end as "{}".
        Json subPatch = Json::object();
        if (auto err = diffMaps(origValue, modValue, sub, &subPatch)) return err;
        if (!subPatch.empty()) (*patch)[key] = std::move(subPatch);
      } else if (origValue.is_array()) {
        if (auto err = diffSlices(key, origValue, modValue, sub, patch)) return err;
      } else if (origValue != modValue) {
        (*patch)[key] = modValue;
      }
    }
    // The first loop sees only the keys of `modified`, so keys that exist in `original` alone need
    // this second pass. From {"a":1,"b":2} to {"a":1} the patch is {"b":null}.
    for (const auto& [key, origValue] : original.items()) {
      if (!modified.contains(key)) (*patch)[key] = nullptr;  // removed
    }
    return {};
  }

 private:
  base::Error diffSlices(const std::string& key, const Json& original, const Json& modified,
                         const std::string& path, Json* patch) const {
    // List elements add no index to the path, so one rule covers a nested list in every element of
    // its parent.
    auto rule = schema_.mergedLists.find(path);
    if (rule == schema_.mergedLists.end()) {
      if (original != modified) (*patch)[key] = modified;  // atomic: replaced whole
      return {};
    }
    // With no old elements there is nothing to match or delete, so the new list goes out plain,
    // without an order directive or a check of its elements.
    if (original.empty()) {
      if (!modified.empty()) (*patch)[key] = modified;
      return {};
    }
    valueKind elementKind = valueKind::kNull;
    if (auto err = listElementKind(original, modified, &elementKind)) return err;

    Json addList = Json::array(), deleteList = Json::array(), orderList = Json::array();
    if (elementKind == valueKind::kObject) {
      if (auto err = diffListsOfMaps(original, modified, rule->second.mergeKey, path, &addList,
                                     &orderList)) {
        return err;
      }
    } else {
      diffListsOfScalars(original, modified, &addList, &deleteList);
      // For finalizers ["a","b"] becoming ["b","c"], the additions are ["c"], the deletions ["a"]
      // and the order ["b","c"]. A mere reordering sends the order alone.
      if (!deleteList.empty() || original != modified) orderList = modified;
    }
    if (!addList.empty()) (*patch)[key] = std::move(addList);
    if (!deleteList.empty()) {
      (*patch)[std::string(kDeleteFromPrimitiveListPrefix) + key] = std::move(deleteList);
    }
    // When every element was removed the order list is empty and is left out, and the deletions
    // alone describe the change.
    if (!orderList.empty()) {
      (*patch)[std::string(kSetElementOrderPrefix) + key] = std::move(orderList);
    }
    return {};
  }

  // Finds the one kind shared by the elements of both lists, which decides between matching by
  // merge key and matching by value. Mixed kinds are an error, within one list or across the two.
  // With no elements at all, `kind` keeps the caller's value.
  static base::Error listElementKind(const Json& original, const Json& modified,
                                     valueKind* kind) {
    bool first = true;
    for (const Json* list : {&original, &modified}) {
      for (const Json& v : *list) {
        const valueKind k = kindOf(v);
        // Testing the first element is enough: an array further on differs from the kind already
        // found and fails the next check.
        if (first && k == valueKind::kArray) {
          return base::Error::New("lists of lists are not supported");
        }
        if (!first && k != *kind) {
          return base::Errorf("list element types are not identical: %s, %s", original.dump(),
                              modified.dump());
        }
        *kind = k;
        first = false;
      }
    }
    return {};
  }

  // Both lists sorted by merge key; elements of one kind only.
  static base::Error sortByMergeKey(const Json& list, const std::string& mergeKey,
                                    std::vector<std::pair<std::string, const Json*>>* out) {
    // The result points into `list`, which must stay alive and unchanged while the pairs are used.
    // An element without the merge key is an error here, so later code can read that key without
    // looking for it.
    for (const Json& element : list) {
      auto it = element.find(mergeKey);
      if (it == element.end()) {
        return base::Errorf("map: %s does not contain declared merge key: %s", element.dump(),
                            mergeKey);
      }
      out->emplace_back(sortText(*it), &element);
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
  }

  // Walks both lists in merge key order, like the merge step of a merge sort, so one pass tells
  // changed, added and deleted elements apart. With keys a, b before and b, c after, a is deleted,
  // b is diffed and c is added.
  base::Error diffListsOfMaps(const Json& original, const Json& modified,
                              const std::string& mergeKey, const std::string& path,
                              Json* patchList, Json* orderList) const {
    std::vector<std::pair<std::string, const Json*>> orig, mod;
    if (auto err = sortByMergeKey(original, mergeKey, &orig)) return err;
    if (auto err = sortByMergeKey(modified, mergeKey, &mod)) return err;

    std::vector<Json> changes;  // changed and added elements
    Json deletions = Json::array();
    size_t o = 0, m = 0;
    while (o < orig.size() || m < mod.size()) {
      const bool origIn = o < orig.size(), modIn = m < mod.size();
      if (origIn && modIn && orig[o].first == mod[m].first) {
        Json elementPatch = Json::object();
        // The path is that of the list itself, so a field of an element is looked up as, say,
        // "status.conditions.reason".
        if (auto err = diffMaps(*orig[o].second, *mod[m].second, path, &elementPatch)) return err;
        if (!elementPatch.empty()) {
          // The merge key is equal on both sides and so missing from the diff. It is put back
          // because the receiver needs it to find the element to change.
          elementPatch[mergeKey] = (*mod[m].second)[mergeKey];
          changes.push_back(std::move(elementPatch));
        }
        ++o, ++m;
      } else if (!origIn || (modIn && orig[o].first > mod[m].first)) {
        // Reached when the old list is used up or its next key is larger, so this key has no old
        // counterpart and the element is sent whole.
        changes.push_back(*mod[m].second);
        ++m;
      } else {
        // Deletion of an object is an element of the patch list itself, carrying the directive and
        // the merge key. Scalars use a separate list instead.
        deletions.push_back({{"$patch", "delete"}, {mergeKey, (*orig[o].second)[mergeKey]}});
        ++o;
      }
    }
    // Changes in the order of the modified list, then the deletions.
    auto position = [&](const Json& element) {
      const std::string k = sortText(element[mergeKey]);
      for (size_t i = 0; i < modified.size(); ++i) {
        if (sortText(modified[i][mergeKey]) == k) return i;
      }
      // Serves as an end position. Each change was made from an element of `modified`, so the loop
      // above finds its key.
      return modified.size();
    };
    std::stable_sort(changes.begin(), changes.end(),
                     [&](const Json& a, const Json& b) { return position(a) < position(b); });
    for (auto& c : changes) patchList->push_back(std::move(c));
    for (auto& d : deletions) patchList->push_back(std::move(d));

    // The sorted walk cannot see a change of order, so the keys are compared again position by
    // position in the lists as given. Lists of different length count as reordered.
    bool orderSame = original.size() == modified.size();
    for (size_t i = 0; orderSame && i < original.size(); ++i) {
      orderSame = sortText(original[i][mergeKey]) == sortText(modified[i][mergeKey]);
    }
    // The order covers all elements of `modified`, including unchanged ones, and is sent even when
    // just one field of one element differs.
    if (!patchList->empty() || !orderSame) {
      for (const Json& element : modified) orderList->push_back({{mergeKey, element[mergeKey]}});
    }
    return {};
  }

  // The same sorted walk as for objects, but a value is its own key, so an element is kept, added
  // or deleted and never changed.
  static void diffListsOfScalars(const Json& original, const Json& modified, Json* addList,
                                 Json* deleteList) {
    auto sorted = [](const Json& list) {
      std::vector<std::pair<std::string, const Json*>> out;
      for (const Json& v : list) out.emplace_back(sortText(v), &v);
      std::stable_sort(out.begin(), out.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      return out;
    };
    const auto orig = sorted(original), mod = sorted(modified);
    std::vector<const Json*> added;
    size_t o = 0, m = 0;
    while (o < orig.size() || m < mod.size()) {
      const bool origIn = o < orig.size(), modIn = m < mod.size();
      if (origIn && modIn && orig[o].first == mod[m].first) {
        ++o, ++m;
      } else if (!origIn || (modIn && orig[o].first > mod[m].first)) {
        added.push_back(mod[m++].second);
      } else {
        // Sorted, so a repeated value follows its twin: keep it once.
        if (deleteList->empty() || sortText(deleteList->back()) != orig[o].first) {
          deleteList->push_back(*orig[o].second);
        }
        ++o;
      }
    }
    // Additions in the order of the modified list.
    for (const Json& v : modified) {
      // `added` holds addresses of elements of `modified`, so this compares identity, not value.
      // Of two equal values where one was matched and one added, just the added one is taken.
      auto it = std::find(added.begin(), added.end(), &v);
      if (it != added.end()) addList->push_back(v);
    }
  }

  const PatchSchema& schema_;
};

// An empty merge key marks finalizers as a list of scalars, while owner references are matched by
// their uid.
PatchSchema metadataRules() {
  PatchSchema s;
  s.mergedLists["metadata.finalizers"] = {""};
  s.mergedLists["metadata.ownerReferences"] = {"uid"};
  return s;
}

base::Error parseObject(std::string_view text, Json* out) {
  try {
    *out = Json::parse(text);
  } catch (const std::exception& e) {
    return base::Errorf("invalid JSON document: %s", e.what());
  }
  // The diff looks up members by key from the top, so arrays, scalars and null are refused
  // although they are valid JSON.
  if (!out->is_object()) {
    return base::Errorf("invalid JSON document: expected an object, got %s", out->type_name());
  }
  return {};
}

// The object's JSON form; an encoder failure becomes an error.
base::Error encode(const kube::Object& obj, std::string* out) {
  try {
    *out = obj.ToJson();
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return {};
}

}  // namespace

const PatchSchema& SchemaForKind(std::string_view kind) {
  // Both schemas are built once, on first use, and initialization of function statics is
  // thread-safe. They are never destroyed, so the returned reference stays valid even during
  // program exit.
  static const PatchSchema* common = new PatchSchema(metadataRules());
  static const PatchSchema* claim = [] {
    auto* s = new PatchSchema(metadataRules());
    s->mergedLists["status.conditions"] = {"type"};
    return s;
  }();
  return kind == "PersistentVolumeClaim" ? *claim : *common;
}

base::Error CreateTwoWayMergePatch(std::string_view original, std::string_view modified,
                                   const PatchSchema& schema, std::string* patch) {
  Json orig, mod;
  if (auto err = parseObject(original, &orig)) return err;
  if (auto err = parseObject(modified, &mod)) return err;
  Json out = Json::object();
  if (auto err = differ(schema).diffMaps(orig, mod, "", &out)) return err;
  // dump throws on text that is not valid UTF-8. The exception is turned into an error here, as
  // for parsing, so callers have one way to see a failure.
  try {
    *patch = out.dump();
  } catch (const std::exception& e) {
    return base::Errorf("encoding the patch: %s", e.what());
  }
  return {};
}

base::Error GetPatchData(const kube::Object& oldObj, const kube::Object& newObj,
                         std::string* patch) {
  std::string oldData, newData;
  // The prefixes tell which step failed: encoding the old state, encoding the new state or
  // computing the patch.
  if (auto err = encode(oldObj, &oldData)) return base::Errorf("marshal old object failed: %v", err);
  if (auto err = encode(newObj, &newData)) return base::Errorf("marshal new object failed: %v", err);
  if (auto err = CreateTwoWayMergePatch(oldData, newData, SchemaForKind(oldObj.Kind()), patch)) {
    return base::Errorf("CreateTwoWayMergePatch failed: %v", err);
  }
  return {};
}

}  // namespace corvane::util
