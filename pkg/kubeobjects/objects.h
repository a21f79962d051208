// Typed cluster objects: the few fields corvane reads and writes, parsed
// once when an object enters the process, plus what is needed to render the
// whole object again (for logs and for patches). Objects handed out by the
// watch caches are shared and immutable (`ObjectPtr` is a pointer to const);
// a change is made on an explicit copy (`Clone`).
//
// Memory matters: a cluster may hold tens of thousands of volumes and claims,
// and every one of them sits in a cache. An object keeps no generic JSON tree
// and drops `metadata.managedFields` on entry; the watch caches decode into
// the read form (DecodeOptions), which keeps only the typed fields that the
// controller, the modifier and the Lease follower read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeobjects/annotations.h"

namespace corvane::kube {

using StringMap = std::map<std::string, std::string>;

// What a decoded object keeps of the server's JSON.
//
// The whole form (the default) keeps all of it but managedFields, so that
// ToJson gives the object back. The read form keeps only the typed members
// below that this system reads, and renders only those:
// - a claim: namespace, name, uid, resourceVersion, volumeName,
//   volumeAttributesClassName, phase and its annotations under the prefix;
// - a volume: name, resourceVersion, its CSI driver and volume handle,
//   volumeAttributesClassName, its annotations under the prefix and, for a
//   volume without a CSI source, its in-tree volume source with the zone
//   labels and the resource-group annotation that the in-tree translation
//   reads;
// - a Lease: namespace, name, resourceVersion and holderIdentity.
// A patch computed between two states of an object in the read form is the
// one computed between the whole forms whenever only kept fields changed.
struct DecodeOptions {
  bool readForm = false;
  // The read form's annotations: those whose key starts with this
  // ("<driver>/"); empty keeps none.
  std::string annotationPrefix;
};

struct ObjectMeta {
  std::string name;
  std::string namespace_;  // empty for cluster-scoped objects
  std::string uid;
  std::string resourceVersion;
  Annotations annotations;  // an absent map reads as empty
};

// Object is anything a watch cache can hand to a notification handler: the
// typed objects below, and the deleted-object marker.
class Object {
 public:
  virtual ~Object() = default;
  // "PersistentVolume", "PersistentVolumeClaim", "Lease", "Event" or
  // "DeletedFinalStateUnknown".
  virtual std::string_view Kind() const = 0;
  // The object's metadata; null for objects without metadata (the marker).
  virtual const ObjectMeta* Meta() const = 0;
  // The object in the cluster's JSON form (compact, without managedFields),
  // reflecting any change made to the typed fields of a copy.
  virtual std::string ToJson() const = 0;
};
using ObjectPtr = std::shared_ptr<const Object>;

// CSI volume source of a PersistentVolume (spec.csi).
struct CSISource {
  std::string driver;
  std::string volumeHandle;
};

class PersistentVolume final : public Object {
 public:
  // Parses the cluster's JSON form of a PersistentVolume into the form
  // `options` asks for.
  static base::Error FromJson(std::string_view json, std::shared_ptr<PersistentVolume>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<PersistentVolume>* out);

  std::string_view Kind() const override { return "PersistentVolume"; }
  const ObjectMeta* Meta() const override { return &metadata; }
  std::string ToJson() const override;
  // A deep copy that can be changed.
  std::shared_ptr<PersistentVolume> Clone() const;

  ObjectMeta metadata;
  std::optional<CSISource> csi;           // spec.csi
  std::string volumeAttributesClassName;  // spec.volumeAttributesClassName ("" when absent)

  // Parts of the object that corvane only passes on (the rest of the spec,
  // status, labels...), in a compact form of the implementation's choosing;
  // ToJson merges them with the typed fields above. In the read form only
  // an in-tree volume source (with what its translation reads), else null.
  std::shared_ptr<const void> rest;
};
using PersistentVolumePtr = std::shared_ptr<const PersistentVolume>;

class PersistentVolumeClaim final : public Object {
 public:
  static base::Error FromJson(std::string_view json, std::shared_ptr<PersistentVolumeClaim>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<PersistentVolumeClaim>* out);

  std::string_view Kind() const override { return "PersistentVolumeClaim"; }
  const ObjectMeta* Meta() const override { return &metadata; }
  std::string ToJson() const override;
  std::shared_ptr<PersistentVolumeClaim> Clone() const;

  ObjectMeta metadata;
  std::string volumeName;                 // spec.volumeName
  std::string volumeAttributesClassName;  // spec.volumeAttributesClassName ("" when absent)
  std::string phase;                      // status.phase
  std::shared_ptr<const void> rest;
};
using PersistentVolumeClaimPtr = std::shared_ptr<const PersistentVolumeClaim>;

class Lease final : public Object {
 public:
  static base::Error FromJson(std::string_view json, std::shared_ptr<Lease>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<Lease>* out);

  std::string_view Kind() const override { return "Lease"; }
  const ObjectMeta* Meta() const override { return &metadata; }
  std::string ToJson() const override;

  ObjectMeta metadata;
  std::optional<std::string> holderIdentity;  // spec.holderIdentity
  std::shared_ptr<const void> rest;
};
using LeasePtr = std::shared_ptr<const Lease>;

// The marker a watch cache hands to a delete handler when it noticed the
// deletion only through a new listing: the key of the object and, where
// known, its last state.
class DeletedFinalStateUnknown final : public Object {
 public:
  DeletedFinalStateUnknown(std::string key, ObjectPtr obj) : key(std::move(key)), obj(std::move(obj)) {}
  std::string_view Kind() const override { return "DeletedFinalStateUnknown"; }
  const ObjectMeta* Meta() const override { return nullptr; }
  std::string ToJson() const override;

  std::string key;
  ObjectPtr obj;  // may be null
};

}  // namespace corvane::kube
