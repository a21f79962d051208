// ScopedEnv sets or unsets one environment variable for the life of the
// object and puts back what was there before. Not thread-safe: the
// environment is the process's, so use it only where no other thread reads
// it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace corvane::fakes {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is empty.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::fakes
