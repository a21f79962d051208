/*
 * Turns the field and label selector texts of a request into one list of terms and tests objects
 * against it. Parse reads both texts with nearly the same grammar and marks each term with the
 * part of the object it looks at. Matches then requires every term to hold, so a selector without
 * terms accepts every object. Parse writes its output only once both texts have been read without
 * error.
 */
#include "tools/apiserver-sim/selector.h"

#include <nlohmann/json.hpp>

namespace corvane::sim {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The parts are views into `s`. "a=1,,b=2" gives an empty middle part, which Parse skips. A set
// form is cut at its inner comma: "env in (a,b)" becomes "env in (a" and "b)", and Parse then
// refuses the first for its spaces and parenthesis.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  if (s.empty()) return parts;
  size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    // For the last part `comma` is npos, and substr cuts the huge count down to the rest of the
    // text.
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

// The fields of events that can be selected on, and where they are.
const char* EventFieldPointer(const std::string& field) {
  static const std::pair<const char*, const char*> fields[] = {
      {"involvedObject.kind", "/involvedObject/kind"},
      {"involvedObject.namespace", "/involvedObject/namespace"},
      {"involvedObject.name", "/involvedObject/name"},
      {"involvedObject.uid", "/involvedObject/uid"},
      {"involvedObject.apiVersion", "/involvedObject/apiVersion"},
      {"involvedObject.resourceVersion", "/involvedObject/resourceVersion"},
      {"involvedObject.fieldPath", "/involvedObject/fieldPath"},
      {"reason", "/reason"},
      {"reportingComponent", "/reportingComponent"},
      {"source", "/source/component"},
      {"type", "/type"},
  };
  for (const auto& [name, pointer] : fields) {
    if (field == name) return pointer;
  }
  return nullptr;
}

ApiStatus Selector::Parse(std::string_view field_selector, std::string_view label_selector,
                          Selector* out, const ResourceType* type) {
  Selector sel;
  for (int pass = 0; pass < 2; ++pass) {
    bool fields = pass == 0;
    for (auto raw : SplitCommas(fields ? field_selector : label_selector)) {
      std::string term = Trim(raw);
      if (term.empty()) continue;
      Term t;
      size_t pos;
      // The order of these searches matters. "a!=b" and "a==b" also contain "=", so the single "="
      // comes last; tried earlier, it would split "a==b" into "a" and "=b".
      if ((pos = term.find("!=")) != std::string::npos) {
        t.op = Op::kNotEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 2));
      } else if ((pos = term.find("==")) != std::string::npos) {
        t.op = Op::kEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 2));
      } else if ((pos = term.find('=')) != std::string::npos) {
        t.op = Op::kEqual;
        t.key = Trim(std::string_view(term).substr(0, pos));
        t.value = Trim(std::string_view(term).substr(pos + 1));
      } else if (!fields && term[0] == '!') {
        t.op = Op::kNotExists;
        t.key = Trim(std::string_view(term).substr(1));
      } else if (!fields) {
        t.op = Op::kExists;
        t.key = term;
      } else {
        return ApiStatus::BadRequest("invalid field selector: \"" + term + "\"");
      }
      // Catches what the split left over: "=x" has an empty key, and "a=b=c" has the value "b=c".
      // An empty value is allowed, so "a=" asks for the empty text.
      if (t.key.empty() || t.key.find_first_of(" ()!=") != std::string::npos ||
          t.value.find_first_of(" ()!=") != std::string::npos) {
        return ApiStatus::BadRequest(std::string("unable to parse requirement: \"") + term + "\"");
      }
      if (fields) {
        if (t.key == "metadata.name") {
          t.subject = Subject::kName;
        } else if (t.key == "metadata.namespace") {
          t.subject = Subject::kNamespace;
        } else if (const char* pointer = type != nullptr && type->name == "events"
                                             ? EventFieldPointer(t.key)
                                             : nullptr) {
          t.subject = Subject::kField;
          t.pointer = pointer;
        } else {
          return ApiStatus::BadRequest("\"" + t.key +
                                       "\" is not a known field selector: only "
                                       "\"metadata.name\", \"metadata.namespace\"");
        }
      } else {
        t.subject = Subject::kLabel;
      }
      sel.terms_.push_back(std::move(t));
    }
  }
  *out = std::move(sel);
  return {};
}

bool Selector::Matches(std::string_view ns, std::string_view name,
                       const std::map<std::string, std::string>& labels,
                       std::string_view body) const {
  // A body that does not parse becomes a discarded value. That is not null, so it is not parsed
  // again for the next term, and not an object, so its fields read as empty.
  nlohmann::json object;  // parsed on the first field term
  // Lives outside the switch because `value` is a view into it and is compared after the switch.
  std::string field_value;
  for (const auto& t : terms_) {
    bool present = true;
    std::string_view value;
    switch (t.subject) {
      case Subject::kName:
        value = name;
        break;
      case Subject::kNamespace:
        value = ns;
        break;
      case Subject::kLabel: {
        auto it = labels.find(t.key);
        present = it != labels.end();
        if (present) value = it->second;
        break;
      }
      case Subject::kField: {
        if (object.is_null()) {
          object = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        }
        // An absent field selects as the empty text, as on a real server.
        nlohmann::json::json_pointer pointer(t.pointer);
        field_value.clear();
        // The contains check keeps operator[] from adding the missing field. A field that is not a
        // string also reads as empty.
        if (object.is_object() && object.contains(pointer) && object[pointer].is_string()) {
          field_value = object[pointer].get<std::string>();
        }
        value = field_value;
        break;
      }
    }
    bool ok = false;
    switch (t.op) {
      case Op::kEqual:
        ok = present && value == t.value;
        break;
      case Op::kNotEqual:
        // An object without the label satisfies "k!=v", as in Kubernetes. An absent event field
        // still counts as present and empty, so "reason!=X" accepts it too, while "reason="
        // selects exactly such events.
        ok = !present || value != t.value;
        break;
      case Op::kExists:
        ok = present;
        break;
      case Op::kNotExists:
        ok = !present;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::sim
