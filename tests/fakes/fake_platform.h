// FakePlatform is a cmd::Platform whose host name and environment the test
// sets, and whose host name lookup can be told to fail. Not thread-safe while
// the test changes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/platform.h"

namespace corvane::fakes {

class FakePlatform : public cmd::Platform {
 public:
  base::Error Hostname(std::string* out) const override {
    if (hostname_error) return hostname_error;
    *out = hostname;
    return {};
  }
  std::optional<std::string> Getenv(std::string_view name) const override {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }

  std::string hostname = "node-1";
  base::Error hostname_error;
  std::map<std::string, std::string> env;
};

}  // namespace corvane::fakes
