// How a watch cache reads the objects of its kind: one decoder per kind,
// from one object (a list item or a watch event's object) to the typed
// object the cache keeps, from its JSON text and, where the kind's cache
// reads it so, from its protobuf encoding.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// Turns the JSON text of one item into a typed object.
using JsonDecoder = std::function<base::Error(std::string_view json, ObjectPtr* out)>;
// Turns the protobuf encoding of one object (its own bytes, out of the
// envelope) into a typed object.
using ProtobufDecoder = std::function<base::Error(std::string_view bytes, ObjectPtr* out)>;

struct ObjectDecoder {
  JsonDecoder json;
  // Null: the kind is read from JSON alone, and its watches ask for JSON.
  // Else its watches ask for protobuf (and still read a JSON answer); lists
  // stay JSON.
  ProtobufDecoder protobuf;
};

}  // namespace corvane::kube
