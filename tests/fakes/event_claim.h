// A claim as the watch caches hand it out, for the event tests: only its
// kind and metadata matter to a recorder.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kubeobjects/objects.h"

namespace corvane::fakes {

class claim : public kube::Object {
 public:
  claim(std::string ns, std::string name) {
    meta_.namespace_ = std::move(ns);
    meta_.name = std::move(name);
    meta_.uid = "uid-" + meta_.name;
    meta_.resourceVersion = "5";
  }
  std::string_view Kind() const override { return "PersistentVolumeClaim"; }
  std::optional<kube::MetaView> Meta() const override { return meta_.View(); }
  std::string ToJson() const override { return "{}"; }

 private:
  kube::ObjectMeta meta_;
};

}  // namespace corvane::fakes
