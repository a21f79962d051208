/*
 * Forwards two questions to the driver client, the first under the background context, the second
 * under a timeout context that is cancelled before the error is returned.
 */
#include "cmd/driver.h"

#include "pkg/base/context.h"

namespace corvane::cmd {

base::Error supportsVolumeModification(driver::Client& client) {
  return client.SupportsVolumeModification(base::Context::Background());
}

base::Error getDriverName(driver::Client& client, std::chrono::nanoseconds timeout,
                          std::string* name) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  base::Error err = client.GetDriverName(ctx, name);
  cancel();
  return err;
}

}  // namespace corvane::cmd
