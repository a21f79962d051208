// Patches of API objects in the three forms clients send: JSON merge patch
// (RFC 7386), strategic merge patch and JSON patch (RFC 6902).
//
// The strategic merge patch is the form the simulator's objects need: maps
// merge key by key, null removes a key, and a list is replaced whole unless
// the patch merges it, which it shows with the list's new order beside it
// ("$setElementOrder/<field>"): then elements are matched by merge key (or
// by value, for scalars), changed, added, removed ("$patch": "delete",
// "$deleteFromPrimitiveList/<field>") and put in the given order. The
// directives "$patch" (replace, delete) and "$retainKeys" are honoured too.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tools/apiserver-sim/status.h"

namespace corvane::sim {

enum class PatchType { kMerge, kStrategicMerge, kJson };

// The patch type named by a Content-Type header (parameters ignored), or
// nothing for an unsupported one.
std::optional<PatchType> PatchTypeFromContentType(std::string_view content_type);

// The error a client gets for a Content-Type it may not use for patches.
ApiStatus UnsupportedPatchType(std::string_view content_type);

// Applies `patch` (the request body) to `original`. A body that is not a
// patch document gives 400 BadRequest; a patch that cannot be applied (a
// failed "test", a missing path) gives 422.
ApiStatus ApplyPatch(PatchType type, const nlohmann::json& original, std::string_view patch,
                     nlohmann::json* out);

// The strategic merge of `patch` into `target` (exposed for tests).
nlohmann::json StrategicMerge(nlohmann::json target, const nlohmann::json& patch);

}  // namespace corvane::sim
