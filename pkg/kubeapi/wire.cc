/*
 * Turns what a server sent back into values the client can act on: one line of a watch stream into
 * an event, and a failed answer into a coded error. The two paths meet at an ERROR event, whose
 * object goes through the same conversion as the body of a failed response. That conversion reads
 * the body as protobuf or JSON, then builds the error from the fields found, filling gaps from the
 * HTTP code. Malformed input comes back as an error too.
 */
#include "pkg/kubeapi/wire.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"

namespace corvane::kube {

namespace {

// Stands in only when the Status brought no reason of its own; a code not listed, such as 502,
// gives "Unknown".
std::string_view ReasonForCode(long code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
  }
  return "Unknown";
}

}  // namespace

// `*ev` is untouched when `*skip` is set, and may be half filled after an error. `parser` and
// `padded` are scratch space that a caller can reuse from line to line; nothing in `*ev` points
// into them.
base::Error ParseWatchLine(std::string_view line, WatchEvent* ev, bool* skip,
                           simdjson::ondemand::parser* parser, std::string* padded) {
  *skip = false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) {
    *skip = true;
    return {};
  }
  // simdjson reads past the end of its input, so the line is copied to where SIMDJSON_PADDING
  // spare bytes follow it; the length passed on leaves them out.
  padded->assign(line);
  padded->append(simdjson::SIMDJSON_PADDING, ' ');
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser->iterate(padded->data(), line.size(), padded->size()).get(doc) ||
      doc.get_object().get(obj))
    return base::Error::New("malformed watch event: not a JSON object");
  ev->type.clear();
  ev->object.clear();
  bool haveObject = false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key))
      return base::Error::New("malformed watch event: not a JSON object");
    if (key == "type") {
      std::string_view t;
      if (field.value().get_string().get(t))
        return base::Error::New("malformed watch event: type is not a string");
      // A copy, because the view lasts only as long as the parser's buffer. If a key is repeated,
      // the last one wins.
      ev->type = std::string(t);
    } else if (key == "object") {
      simdjson::ondemand::object o;
      std::string_view raw;
      // raw_json steps over the object without validating all of it, so faults inside can remain
      // in the text kept here.
      if (field.value().get_object().get(o) || o.raw_json().get(raw))
        return base::Error::New("malformed watch event: object is not a JSON object");
      ev->object = std::string(raw);
      haveObject = true;
    }
  }
  if (ev->type.empty() || !haveObject)
    return base::Error::New("malformed watch event: type or object missing");
  if (ev->type == "ERROR") {
    // A Status inside the stream: 410 Gone when the version is too old.
    // Anything else in its place, or a code that is no HTTP status, is a
    // failure of the server all the same.
    nlohmann::json st = nlohmann::json::parse(ev->object, nullptr, false);
    // Stands unless the object holds an integer code from 400 to 599: 410 is kept, while 200 or
    // the string "410" leaves 500.
    long code = 500;
    if (st.is_object()) {
      auto c = st.find("code");
      if (c != st.end() && c->is_number_integer() && *c >= 400 && *c <= 599) code = c->get<long>();
    }
    return StatusError(code, ev->object);
  }
  if (ev->type != "ADDED" && ev->type != "MODIFIED" && ev->type != "DELETED" &&
      ev->type != "BOOKMARK")
    return base::Errorf("unknown watch event type %q", ev->type);
  return {};
}

base::Error ParseWatchLine(std::string_view line, WatchEvent* ev, bool* skip) {
  simdjson::ondemand::parser parser;
  std::string padded;
  return ParseWatchLine(line, ev, skip, &parser, &padded);
}

base::Error StatusError(long httpCode, std::string_view body) {
  StatusFields st;
  if (body.starts_with(kProtobufMagic)) {
    // Bytes are no message: a broken Status is named by its HTTP code alone.
    ReadProtobufStatus(body, &st);
    return StatusErrorOf(httpCode, st, {});
  }
  // The body comes from whatever answered, a proxy included: every field is
  // read only when it has the type a Status gives it.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Gives "" for a key that is absent or not a string, which StatusErrorOf then treats as not
  // given.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (j.is_object() && text("kind") == "Status") {
    st.isStatus = true;
    st.message = text("message");
    st.reason = text("reason");
  }
  std::string snippet(body.substr(0, 200));
  while (!snippet.empty() && (snippet.back() == '\n' || snippet.back() == ' ')) snippet.pop_back();
  // Only a body that is no JSON object is quoted, cut to 200 bytes.
  return StatusErrorOf(httpCode, st, j.is_object() ? std::string_view() : snippet);
}

// A 502 with the plain body "bad gateway" becomes "the server responded with HTTP 502 (Unknown):
// bad gateway"; a Status with a message keeps that message alone.
base::Error StatusErrorOf(long httpCode, const StatusFields& st, std::string_view snippet) {
  std::string message = st.isStatus ? st.message : std::string();
  std::string reason = st.isStatus ? st.reason : std::string();
  if (reason.empty()) reason = std::string(ReasonForCode(httpCode));
  if (message.empty()) {
    message =
        snippet.empty()
            ? base::Sprintf("the server responded with HTTP %d (%s)", int64_t(httpCode), reason)
            : base::Sprintf("the server responded with HTTP %d (%s): %s", int64_t(httpCode), reason,
                            snippet);
  }
  return base::Error::Coded(base::kHttpDomain, int(httpCode), message, reason);
}

}  // namespace corvane::kube
