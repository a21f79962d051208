// Reading what the API server sends besides objects: the Status body of a
// failed answer and the lines of a watch stream. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeapi/client.h"

namespace corvane::kube {

// Turns an answer other than 2xx into the Status error that client.h
// describes; a body that is no Status gives a message naming the HTTP code.
base::Error StatusError(long httpCode, std::string_view body);

// Reads one line of a watch stream. Blank lines set `*skip`. An ERROR event
// gives its Status as the error; malformed lines and unknown types give
// errors that say so.
base::Error ParseWatchLine(std::string_view line, WatchEvent* ev, bool* skip);

}  // namespace corvane::kube
