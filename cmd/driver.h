// Start-up's questions to the CSI driver: whether it serves the modification
// service, and its name. Run by the entry task alone, in that order.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"
#include "pkg/driver/csi_client.h"

namespace corvane::cmd {

// Asks the driver whether it serves the modification service, with no
// deadline: a driver that is still starting is waited for. The driver
// client's error comes back unchanged.
base::Error supportsVolumeModification(driver::Client& client);

// Asks the driver for its name under a deadline of `timeout` from now; the
// driver client's error comes back unchanged (an expired deadline included).
base::Error getDriverName(driver::Client& client, std::chrono::nanoseconds timeout,
                          std::string* name);

}  // namespace corvane::cmd
