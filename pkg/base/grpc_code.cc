/*
 * Turns a numeric gRPC status code into its name by indexing a table.
 */
#include "pkg/base/grpc_code.h"

namespace corvane::base {

std::string GrpcCodeName(int code) {
  // The position is the code, 0 to 16, so the order must stay.
  static const char* const kNames[] = {
      "OK",           "Canceled",         "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",     "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",
      "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[code];
  // Negative codes land here too: -1 gives "Code(-1)".
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace corvane::base
