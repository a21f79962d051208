// The call log's rendering of protocol messages: a JSON object of the
// populated fields keyed by their schema field names, in sorted order, with
// fields marked csi_secret shown as "***stripped***" at any depth.
// Thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "pkg/log/log.h"

namespace corvane::driver {

inline constexpr char kStripped[] = "***stripped***";

// The message as a log value: JSON, or when encoding fails a marker text
// "<<type: error>>".
log::Value renderMessage(const google::protobuf::Message& msg);
// The JSON text alone (or the marker text); for tests and benchmarks.
std::string renderMessageText(const google::protobuf::Message& msg);

}  // namespace corvane::driver
