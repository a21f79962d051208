// Names of gRPC status codes as gRPC's Go implementation prints them
// ("DeadlineExceeded", "Canceled", "Code(17)"), used in error texts and in
// metric labels. Thread-safe.
#pragma once

#include <string>

namespace corvane::base {

std::string GrpcCodeName(int code);

}  // namespace corvane::base
