// Read accessors of ModifyVolumePropertiesRequest that also accept an absent
// message (a null pointer) and then yield the field's default.
#pragma once

#include <string>

#include "pkg/rpc/modify.pb.h"

namespace corvane::rpc {

using ::modify::v1::ModifyVolumePropertiesRequest;
using ProtoStringMap = google::protobuf::Map<std::string, std::string>;

inline const std::string& GetName(const ModifyVolumePropertiesRequest* req) {
  static const std::string* const kEmpty = new std::string();
  return req ? req->name() : *kEmpty;
}

inline const ProtoStringMap& GetParameters(const ModifyVolumePropertiesRequest* req) {
  return req ? req->parameters() : ModifyVolumePropertiesRequest::default_instance().parameters();
}

inline const ProtoStringMap& GetContext(const ModifyVolumePropertiesRequest* req) {
  return req ? req->context() : ModifyVolumePropertiesRequest::default_instance().context();
}

}  // namespace corvane::rpc
