// The facts of the machine that start-up reads: the host name and the
// environment. An interface so tests can put a double here. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::cmd {

class Platform {
 public:
  virtual ~Platform() = default;
  // The operating system's host name.
  virtual base::Error Hostname(std::string* out) const = 0;
  // The value of an environment variable; nullopt when it is not set.
  virtual std::optional<std::string> Getenv(std::string_view name) const = 0;
};

// The real machine.
const Platform& RealPlatform();

}  // namespace corvane::cmd
