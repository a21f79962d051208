/*
 * Turns a protobuf message into one line of JSON by walking it through reflection. ToJson picks
 * the populated fields and asks FieldValue for their values, and FieldValue calls ToJson again for
 * a nested message, so the secret check in ToJson applies at each level. An unsupported value is
 * reported by an exception from inside the walk, which Render turns into a marker text, so a
 * half-built object never gets out. No state is kept between calls.
 */
#include "pkg/driver/call_log.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/rpc/csi_identity.pb.h"

namespace corvane::driver {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

json ToJson(const Message& msg);

double Finite(double v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) throw std::domain_error("unsupported value: " + base::FormatFloat(v));
  return v;
}

// One value of `field` (element `index` when repeated, -1 when singular).
json FieldValue(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  // Reflection has separate getters for singular and repeated fields and treats the wrong one as a
  // fatal usage error, so the index must match the field's kind.
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Finite(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      // A float is widened to double here, so 0.1f is written as 0.10000000149011612.
      return Finite(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Reading the number rather than the value's descriptor lets a number without a name in the
      // schema, such as 42, still be shown.
      int number = rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
      const auto* value = f->enum_type()->FindValueByNumber(number);
      return value ? json(value->name()) : json(number);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
      // Bytes need not be valid UTF-8, so they go out as base64: 01 02 ff becomes AQL/.
      return f->type() == FieldDescriptor::TYPE_BYTES ? json(base::Base64Encode(s)) : json(std::move(s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ToJson(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
  }
  return nullptr;
}

// The text of a map key, as JSON object keys must be texts.
std::string KeyText(const json& key) {
  // dump() would add quotes to a string key; for the other kinds it gives the plain text, so the
  // number 7 becomes the key "7".
  return key.is_string() ? key.get<std::string>() : key.dump();
}

json ToJson(const Message& msg) {
  json out = json::object();
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);  // populated fields only
  for (const FieldDescriptor* f : fields) {
    // Tested before the field's kind, so a secret map, list or message is replaced whole and its
    // content is not read.
    if (f->options().GetExtension(csi::v1::csi_secret)) {
      out[f->name()] = kStripped;
    } else if (f->is_map()) {
      json m = json::object();
      const FieldDescriptor* key = f->message_type()->map_key();
      const FieldDescriptor* value = f->message_type()->map_value();
      for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i) {
        // Reflection shows a map as repeated entry messages whose key and value are singular
        // fields, hence the index -1 below.
        const Message& entry = r->GetRepeatedMessage(msg, f, i);
        m[KeyText(FieldValue(entry, key, -1))] = FieldValue(entry, value, -1);
      }
      out[f->name()] = std::move(m);
    } else if (f->is_repeated()) {
      json a = json::array();
      for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i) a.push_back(FieldValue(msg, f, i));
      out[f->name()] = std::move(a);
    } else {
      out[f->name()] = FieldValue(msg, f, -1);
    }
  }
  return out;  // nlohmann's objects keep their keys sorted
}

bool Render(const Message& msg, std::string* text) {
  try {
    // Invalid UTF-8 is replaced, as encoders of log values commonly do.
    *text = ToJson(msg).dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
  } catch (const std::exception& e) {
    *text = base::Sprintf("<<%s: %s>>", msg.GetTypeName(), e.what());
    return false;
  }
}

}  // namespace

log::Value renderMessage(const Message& msg) {
  std::string text;
  if (Render(msg, &text)) return log::Value::Json(std::move(text));
  // The marker is a text; written as a JSON string so the value owns it.
  return log::Value::Json(json(text).dump());
}

// The result of Render can be ignored: on failure text already holds the marker, returned here
// without the JSON quotes that renderMessage adds.
std::string renderMessageText(const Message& msg) {
  std::string text;
  Render(msg, &text);
  return text;
}

}  // namespace corvane::driver
