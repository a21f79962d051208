// Error is the one error type of corvane: an immutable message with an
// optional cause (the error it wraps) and an optional classification
// (a domain such as "grpc" with a code), so callers can still ask what lies
// beneath a wrapped error. A default-constructed Error means "no error".
// Errors are cheap to copy and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvane::base {

// Domains of classified errors.
inline constexpr std::string_view kContextDomain = "context";  // codes below
inline constexpr std::string_view kGrpcDomain = "grpc";        // gRPC status code
inline constexpr std::string_view kHttpDomain = "http";        // HTTP status code

// Codes of kContextDomain.
inline constexpr int kCanceled = 1;
inline constexpr int kDeadlineExceeded = 2;

class Error {
 public:
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // A new error whose message is `message` and whose cause is `cause`; the
  // message should already contain the cause's text where it is to appear.
  static Error Wrap(Error cause, std::string message);
  // A classified error: `domain` and `code` tell what kind of failure it is,
  // `reason` carries a machine-readable word (such as a Kubernetes status
  // reason) and may be empty.
  static Error Coded(std::string_view domain, int code, std::string message,
                     std::string reason = {});

  // The errors of an expired or cancelled context.
  static Error DeadlineExceeded();
  static Error Canceled();

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text ("" for no error).
  const std::string& message() const;
  // The wrapped error (no error when there is none).
  Error cause() const;

  std::string_view domain() const;
  int code() const;
  const std::string& reason() const;

  // The first error in the chain (this one, then its causes) that belongs
  // to `domain`; no error when none does.
  Error Find(std::string_view domain) const;
  // True when some error in the chain has `domain` and `code`.
  bool Is(std::string_view domain, int code) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace corvane::base
