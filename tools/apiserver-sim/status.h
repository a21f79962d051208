// ApiStatus is the outcome of one API operation in the form the Kubernetes
// API server reports failures: an HTTP code, a reason word and a message,
// sent to clients as a Status object. A default ApiStatus means success.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/apiserver-sim/resources.h"

namespace corvane::sim {

class ApiStatus {
 public:
  ApiStatus() = default;
  ApiStatus(int code, std::string reason, std::string message)
      : code_(code), reason_(std::move(reason)), message_(std::move(message)) {}

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const std::string& message() const { return message_; }

  // Names the object the failure is about (Status "details").
  ApiStatus& WithDetails(const ResourceType* type, std::string name);

  // The Status object: {"kind":"Status","apiVersion":"v1","status":"Failure",...}.
  nlohmann::json ToJson() const;

  // The failures the API server commonly answers with.
  static ApiStatus NotFound(const ResourceType& type, const std::string& name);
  static ApiStatus AlreadyExists(const ResourceType& type, const std::string& name);
  static ApiStatus Conflict(const ResourceType& type, const std::string& name);
  static ApiStatus Invalid(const ResourceType& type, const std::string& name,
                           const std::string& cause);
  static ApiStatus BadRequest(std::string message);
  static ApiStatus Expired(std::string message);  // 410 Gone
  static ApiStatus FromCode(int code, std::string message = {});

 private:
  int code_ = 0;
  std::string reason_;
  std::string message_;
  const ResourceType* details_type_ = nullptr;
  std::string details_name_;
};

}  // namespace corvane::sim
