/*
 * Builds the failures the store answers with and turns them into Kubernetes Status objects. The
 * named factories fix code, reason and wording, and those about one object also attach its type
 * and name through WithDetails. FromCode serves callers that have just a number, and ToJson
 * renders the result. Success is the internal code 0, not 200.
 */
#include "tools/apiserver-sim/status.h"

namespace corvane::sim {

namespace {

// Quotes or control characters inside `s` are not escaped; that happens when the whole message is
// dumped as JSON.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Keeps the pointer, so the type must outlive the status. The factories call this on a temporary,
// and the returned reference is copied into their result before that temporary ends.
ApiStatus& ApiStatus::WithDetails(const ResourceType* type, std::string name) {
  details_type_ = type;
  details_name_ = std::move(name);
  return *this;
}

nlohmann::json ApiStatus::ToJson() const {
  // A status built with code 200 would still be a Failure here, because ok() tests for 0; the 200
  // is put in just for output.
  nlohmann::json j = {{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", nlohmann::json::object()},
                      {"status", ok() ? "Success" : "Failure"},
                      {"message", message_},
                      {"reason", reason_},
                      {"code", ok() ? 200 : code_}};
  if (details_type_ != nullptr || !details_name_.empty()) {
    nlohmann::json d = nlohmann::json::object();
    if (!details_name_.empty()) d["name"] = details_name_;
    if (details_type_ != nullptr) {
      if (!details_type_->group.empty()) d["group"] = details_type_->group;
      // As in Kubernetes, the "kind" within details carries the resource name, not the object's
      // kind. An empty group is left out.
      d["kind"] = details_type_->name;
    }
    j["details"] = d;
  }
  return j;
}

ApiStatus ApiStatus::NotFound(const ResourceType& type, const std::string& name) {
  return ApiStatus(404, "NotFound", type.QualifiedName() + " " + Quoted(name) + " not found")
      .WithDetails(&type, name);
}

ApiStatus ApiStatus::AlreadyExists(const ResourceType& type, const std::string& name) {
  return ApiStatus(409, "AlreadyExists",
                   type.QualifiedName() + " " + Quoted(name) + " already exists")
      .WithDetails(&type, name);
}

ApiStatus ApiStatus::Conflict(const ResourceType& type, const std::string& name) {
  return ApiStatus(409, "Conflict",
                   "Operation cannot be fulfilled on " + type.QualifiedName() + " " + Quoted(name) +
                       ": the object has been modified; please apply your changes to the latest "
                       "version and try again")
      .WithDetails(&type, name);
}

ApiStatus ApiStatus::Invalid(const ResourceType& type, const std::string& name,
                             const std::string& cause) {
  return ApiStatus(422, "Invalid",
                   std::string(type.kind) + " " + Quoted(name) + " is invalid: " + cause)
      .WithDetails(&type, name);
}

ApiStatus ApiStatus::BadRequest(std::string message) {
  return ApiStatus(400, "BadRequest", std::move(message));
}

ApiStatus ApiStatus::Expired(std::string message) {
  return ApiStatus(410, "Expired", std::move(message));
}

// A message from the caller replaces the table's text but not its reason. FromCode(409) gives
// "Conflict", so a duplicate needs AlreadyExists. An unlisted code such as 418 gets an empty
// reason and, without a message, "error 418".
ApiStatus ApiStatus::FromCode(int code, std::string message) {
  struct Known {
    int code;
    const char* reason;
    const char* message;
  };
  static const Known known[] = {
      {400, "BadRequest", "the server rejected our request for an unknown reason"},
      {401, "Unauthorized", "Unauthorized"},
      {403, "Forbidden", "forbidden"},
      {404, "NotFound", "the server could not find the requested resource"},
      {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
      {409, "Conflict", "the server reported a conflict"},
      {410, "Expired", "too old resource version"},
      {415, "UnsupportedMediaType", "the server does not support the media type"},
      {422, "Invalid", "the server rejected our request due to an error in our request"},
      {429, "TooManyRequests", "Too many requests, please try again later."},
      {500, "InternalError", "Internal error occurred: injected failure"},
      {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
      {504, "Timeout", "the server was unable to return a response in the time allotted"},
  };
  for (const auto& k : known) {
    if (k.code == code) return ApiStatus(code, k.reason, message.empty() ? k.message : message);
  }
  return ApiStatus(code, "", message.empty() ? "error " + std::to_string(code) : message);
}

}  // namespace corvane::sim
