/*
 * Keeps each error as an immutable, shared record that may point to the error it wraps, which
 * makes an error the head of a chain. The factories fill a record before handing it over as const,
 * the accessors give empty values when there is none, and Find and Is walk the chain until they
 * meet an error without a record.
 */
#include "pkg/base/error.h"

namespace corvane::base {

struct Error::Rep {
  std::string message;
  Error cause;
  std::string domain;
  int code = 0;
  std::string reason;
};

namespace {
const std::string& EmptyString() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(Error cause, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::Coded(std::string_view domain, int code, std::string message, std::string reason) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->domain = std::string(domain);
  rep->code = code;
  rep->reason = std::move(reason);
  return Error(std::move(rep));
}

Error Error::DeadlineExceeded() {
  return Coded(kContextDomain, kDeadlineExceeded, "context deadline exceeded");
}

Error Error::Canceled() { return Coded(kContextDomain, kCanceled, "context canceled"); }

const std::string& Error::message() const { return rep_ ? rep_->message : EmptyString(); }

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

std::string_view Error::domain() const {
  // The view points into the shared record, so it is valid only while some Error still holds that
  // record.
  return rep_ ? std::string_view(rep_->domain) : std::string_view();
}

int Error::code() const { return rep_ ? rep_->code : 0; }

const std::string& Error::reason() const { return rep_ ? rep_->reason : EmptyString(); }

Error Error::Find(std::string_view domain) const {
  for (Error e = *this; e; e = e.cause()) {
    if (e.domain() == domain) return e;
  }
  return Error();
}

bool Error::Is(std::string_view domain, int code) const {
  for (Error e = *this; e; e = e.cause()) {
    // Both must match on the same error. For Canceled() wrapped once, the outer error has no
    // domain and fails, then its cause matches "context" and 1.
    if (e.domain() == domain && e.code() == code) return true;
  }
  return false;
}

}  // namespace corvane::base
