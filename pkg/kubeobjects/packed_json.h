// Packed JSON: the compact form in which cached objects keep the parts of the
// cluster's JSON that corvane only passes on. A JSON value becomes a byte
// string of tags: keys and frequent texts of Kubernetes objects are one byte
// (a fixed dictionary), UUIDs are 16 bytes, numbers keep their exact text.
// Fields that an object holds in typed members are not stored; a one-byte
// placeholder marks where they stood so the JSON can be written again in the
// server's order, with the typed members' current values.
//
// Everything here is stateless apart from the values passed in; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::kube::packed {

// A field held in a typed member, found by its path of keys from the top.
// `gate`: the field is an object stored packed (with its own typed fields
// inside), written only while the binding says the gate is open.
struct TypedField {
  std::vector<std::string_view> path;
  bool gate = false;
};

// The value of a typed field as found: a string (unescaped), null, or an
// object (its JSON text); other kinds are refused by the packer.
struct FieldValue {
  enum Kind { kNull, kString, kObject } kind;
  std::string_view text;
};

// The typed members of one object, seen by the packer and the writer.
class Binding {
 public:
  virtual ~Binding() = default;
  // The table of typed fields; index = field id.
  virtual const std::vector<TypedField>& Fields() const = 0;
  // Stores the value of field `id` in the member. For a gate the call only
  // records that the field was present.
  virtual base::Error Take(int id, const FieldValue& value) = 0;
  // Whether field `id` is to be written where the original had none.
  virtual bool Present(int id) const = 0;
  // Appends the JSON value of field `id` (not called for gates).
  virtual void Write(int id, std::string* out) const = 0;
};

// Packs the JSON object `json` into `out`, handing typed fields to `binding`.
base::Error Pack(std::string_view json, Binding* binding, std::string* out);

// Writes the packed object `packed` as compact JSON, typed fields taken from
// `binding`, appending to `out`.
void Unpack(std::string_view packed, const Binding& binding, std::string* out);

// Appends `s` as a JSON string literal.
void AppendQuoted(std::string_view s, std::string* out);

}  // namespace corvane::kube::packed
