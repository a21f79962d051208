// FakeObject is a kube::Object of any kind whose JSON form is given: one the
// code under test does not expect, one without metadata, or one whose
// encoder throws. Not thread-safe while the test changes it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "pkg/kubeobjects/objects.h"

namespace corvane::fakes {

class FakeObject final : public kube::Object {
 public:
  FakeObject(std::string kind, std::string json) : kind_(std::move(kind)), json_(std::move(json)) {}
  std::string_view Kind() const override { return kind_; }
  std::optional<kube::MetaView> Meta() const override {
    if (!meta) return std::nullopt;
    return meta->View();
  }
  std::string ToJson() const override {
    if (throws) throw std::runtime_error("invalid UTF-8 byte at index 3");
    return json_;
  }

  // Unset: the object has no metadata.
  std::optional<kube::ObjectMeta> meta = kube::ObjectMeta{};
  // ToJson throws, as an encoder meeting invalid text does.
  bool throws = false;

 private:
  const std::string kind_, json_;
};

}  // namespace corvane::fakes
