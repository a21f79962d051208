// Two-way strategic merge patches: the patch document that turns one JSON
// state of a cluster object into another, with the merge rules of the
// object's kind, in the form the API server accepts as
// "application/strategic-merge-patch+json". Maps are diffed recursively
// (new and changed keys carry their new value, removed keys are null); a list
// is replaced whole unless the kind merges it by a key, in which case only the
// changed elements, the deletion directives and the new element order are
// sent. All functions are thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::util {

// How one list field of a kind is patched. A list without a rule is atomic.
struct ListMergeRule {
  // The field that identifies an element of a list of objects; empty for a
  // merged list of scalars (such as metadata.finalizers).
  std::string mergeKey;
};

// The merge rules of a kind: list fields by their dotted path from the top
// ("metadata.ownerReferences"); fields of list elements continue the path of
// their list ("status.conditions.reason").
struct PatchSchema {
  std::map<std::string, ListMergeRule, std::less<>> mergedLists;
};

// The rules for objects of `kind` ("PersistentVolume", ...). Kinds this
// system does not know get the rules every object shares (its metadata).
const PatchSchema& SchemaForKind(std::string_view kind);

// The patch from `original` to `modified` (both JSON objects), written as
// compact JSON with keys in byte order. "{}" when they are equal.
base::Error CreateTwoWayMergePatch(std::string_view original, std::string_view modified,
                                   const PatchSchema& schema, std::string* patch);

// The strategic merge patch from `oldObj` to `newObj`, two states of one
// object, with the merge rules of the kind of `oldObj`.
base::Error GetPatchData(const kube::Object& oldObj, const kube::Object& newObj,
                         std::string* patch);

}  // namespace corvane::util
