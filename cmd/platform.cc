/*
 * Reads the host name and environment variables from the operating system through one shared,
 * stateless object.
 */
#include "cmd/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>

#include "pkg/base/format.h"

namespace corvane::cmd {
namespace {

class RealPlatformImpl : public Platform {
 public:
  base::Error Hostname(std::string* out) const override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) {
      return base::Errorf("gethostname: %s", std::strerror(errno));
    }
    // A truncated name may come back without a terminator, so one is forced before the copy.
    buf[HOST_NAME_MAX] = '\0';
    *out = buf;
    return {};
  }

  std::optional<std::string> Getenv(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Platform& RealPlatform() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const RealPlatformImpl* platform = new RealPlatformImpl();
  return *platform;
}

}  // namespace corvane::cmd
