// How a watch cache reads the objects of its kind: one decoder per kind,
// from the JSON text of one object (a list item or a watch event's object)
// to the typed object the cache keeps.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// Turns the JSON text of one item into a typed object.
using ObjectDecoder = std::function<base::Error(std::string_view json, ObjectPtr* out)>;

}  // namespace corvane::kube
