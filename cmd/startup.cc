/*
 * Logs the start-up notices and gathers the identity, ending the process when a fact is missing.
 */
#include "cmd/startup.h"

#include "cmd/version.h"
#include "pkg/log/log.h"

namespace corvane::cmd {

void LogStart() {
  CLOG_INFO("Version : %s", Version());
  CLOG_INFOS("Leader election must be enabled in the external-resizer CSI sidecar");
}

Identity ReadIdentity(const Platform& platform) {
  Identity id;
  if (base::Error err = platform.Hostname(&id.leaseIdentity)) {
    CLOG_FATALS(err, "Failed to get hostname for lease identity");
  }
  std::optional<std::string> ns = platform.Getenv("POD_NAMESPACE");
  if (!ns || ns->empty()) CLOG_FATAL("POD_NAMESPACE environment variable is not set");
  // CLOG_FATAL does not return, so ns holds a non-empty value here.
  id.podNamespace = *ns;
  return id;
}

}  // namespace corvane::cmd
