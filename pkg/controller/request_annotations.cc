/*
 * Decides by comparing annotation keys and values which claim updates are worth queuing and which
 * requests are still open on the PV. Both decisions use the same key test, so status keys and
 * other drivers' keys count in neither. An absent value reads as empty throughout, so a missing
 * key equals an empty one.
 */
#include "pkg/controller/request_annotations.h"

#include <set>

namespace corvane::controller {

namespace {

constexpr std::string_view kStatusSuffix = "-status";

// The value under `key`, or "" when absent.
std::string_view valueOf(const kube::Annotations& m, std::string_view key) {
  // The result points into the map and is valid only while that entry lives.
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : it->second;
}

}  // namespace

RequestAnnotations::RequestAnnotations(std::string name)
    : name_(std::move(name)), annPrefix_(name_ + "/") {}

bool RequestAnnotations::isValidAnnotation(std::string_view ann) const {
  const std::string& prefix = annPrefix_;
  if (ann.size() < prefix.size() || ann.substr(0, prefix.size()) != prefix) return false;
  // The length test keeps the subtraction below from wrapping for keys shorter than the suffix.
  if (ann.size() >= kStatusSuffix.size() &&
      ann.substr(ann.size() - kStatusSuffix.size()) == kStatusSuffix) {
    return false;
  }
  return true;
}

std::string RequestAnnotations::attributeFromValidAnnotation(std::string_view ann) const {
  const std::string& prefix = annPrefix_;
  if (ann.substr(0, prefix.size()) == prefix) return std::string(ann.substr(prefix.size()));
  return std::string(ann);
}

bool RequestAnnotations::annotationsUpdated(const kube::Annotations& pvcAnnotations,
                                          const kube::Annotations& pvAnnotations) const {
  for (const auto& [key, value] : pvcAnnotations) {
    if (!isValidAnnotation(key)) continue;
    if (value != valueOf(pvAnnotations, key)) return true;
  }
  return false;
}

bool RequestAnnotations::needsProcessing(const kube::PersistentVolumeClaim& oldPVC,
                                       const kube::PersistentVolumeClaim& newPVC) const {
  if (oldPVC.ResourceVersion() == newPVC.ResourceVersion()) return false;

  // Keys come from the new claim alone, so removing a request does not queue the claim.
  std::set<std::string> requestKeys;
  for (const auto& [key, value] : newPVC.Annotations()) {
    if (isValidAnnotation(key)) requestKeys.emplace(key);
  }
  for (const auto& key : requestKeys) {
    if (valueOf(oldPVC.Annotations(), key) != valueOf(newPVC.Annotations(), key)) {
      return true;
    }
  }

  // A claim that has just become bound is looked at once, even when its
  // requests did not change: they could not be acted on before.
  const bool hasBeenBound = oldPVC.Phase() != newPVC.Phase() && newPVC.Phase() == "Bound";
  return hasBeenBound && !requestKeys.empty();
}

}  // namespace corvane::controller
