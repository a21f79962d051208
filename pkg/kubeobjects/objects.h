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
// controller, the modifier and the Lease follower read. The typed fields are
// read through accessors: a decoded object holds its texts in the same heap
// block as itself and its shared_ptr control block (TextBlock), about 180 B
// for a volume or a claim in the read form.
#pragma once

#include <map>
#include <cstdint>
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
// ToJson gives the object back. The read form keeps only the typed fields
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

// The metadata of an object as Object::Meta() answers it: views into the
// object, valid while it lives and is not changed.
struct MetaView {
  std::string_view name;
  std::string_view namespace_;  // empty for cluster-scoped objects
  std::string_view uid;
  std::string_view resourceVersion;
  const Annotations& annotations;  // an absent map reads as empty
};

// Metadata held in members, for objects built in code (test doubles).
struct ObjectMeta {
  std::string name;
  std::string namespace_;
  std::string uid;
  std::string resourceVersion;
  Annotations annotations;
  MetaView View() const { return {name, namespace_, uid, resourceVersion, annotations}; }
};

// Object is anything a watch cache can hand to a notification handler: the
// typed objects below, and the deleted-object marker.
class Object {
 public:
  virtual ~Object() = default;
  // "PersistentVolume", "PersistentVolumeClaim", "Lease", "Event" or
  // "DeletedFinalStateUnknown".
  virtual std::string_view Kind() const = 0;
  // The object's metadata; none for objects without metadata (the marker).
  virtual std::optional<MetaView> Meta() const = 0;
  // The object in the cluster's JSON form (compact, without managedFields),
  // reflecting any change made to the typed fields of a copy.
  virtual std::string ToJson() const = 0;
};
using ObjectPtr = std::shared_ptr<const Object>;

// The typed texts of one object in one block: a header byte (the width of
// the offsets), the end offset of each text, then the texts. An object
// decoded from the cluster holds its block in its own allocation; a changed
// one (a copy, a test's) in a block of its own. Not safe for concurrent
// change, safe for concurrent reading.
class TextBlock {
 public:
  TextBlock() = default;
  TextBlock(const TextBlock& other);
  TextBlock& operator=(const TextBlock& other);
  ~TextBlock();

  // Text `i` of `n`; empty where none was stored.
  std::string_view Get(int i) const;
  // Sets text `i` of `n`; the block then is one of its own.
  void Set(int i, int n, std::string_view value);

  // The bytes a block of `texts` takes, and writes it there.
  static size_t SizeOf(const std::string_view* texts, int n);
  static void Write(const std::string_view* texts, int n, char* at);
  // Uses the block at `at` (written by Write), which outlives this.
  void Borrow(const char* at) { Reset(at, false); }

 private:
  void Reset(const char* at, bool owned);
  const char* data_ = nullptr;  // null: every text empty
  bool owned_ = false;
};

// What the typed objects share: the texts, the annotations and the packed
// rest of the whole form. Field ids 0..3 are the metadata's.
class TypedObject : public Object {
 public:
  std::optional<MetaView> Meta() const final {
    return MetaView{Name(), Namespace(), Uid(), ResourceVersion(), annotations_};
  }
  std::string_view Name() const { return texts_.Get(kName); }
  std::string_view Namespace() const { return texts_.Get(kNamespace); }
  std::string_view Uid() const { return texts_.Get(kUid); }
  std::string_view ResourceVersion() const { return texts_.Get(kResourceVersion); }
  const kube::Annotations& Annotations() const { return annotations_; }

  void SetName(std::string_view v) { SetText(kName, v); }
  void SetNamespace(std::string_view v) { SetText(kNamespace, v); }
  void SetUid(std::string_view v) { SetText(kUid, v); }
  void SetResourceVersion(std::string_view v) { SetText(kResourceVersion, v); }
  kube::Annotations& MutableAnnotations() { return annotations_; }

  // Ids of the texts of every kind.
  enum { kName = 0, kNamespace, kUid, kResourceVersion, kMetaTexts };

 protected:
  explicit TypedObject(int texts) : textCount_(uint8_t(texts)) {}
  void SetText(int i, std::string_view v) { texts_.Set(i, textCount_, v); }

 public:  // for the decoder and writer in objects.cc
  TextBlock texts_;
  kube::Annotations annotations_;
  // Parts of the object that corvane only passes on (the rest of the spec,
  // status, labels...), in a compact form of the implementation's choosing;
  // ToJson merges them with the typed fields. In the read form only an
  // in-tree volume source (with what its translation reads), else null.
  std::shared_ptr<const void> rest_;
  uint8_t textCount_;
  uint8_t flags_ = 0;  // of the kind
};

// CSI volume source of a PersistentVolume (spec.csi), as read.
struct CSIView {
  std::string_view driver;
  std::string_view volumeHandle;
};

class PersistentVolume final : public TypedObject {
 public:
  PersistentVolume() : TypedObject(kTexts) {}
  // Parses the cluster's JSON form of a PersistentVolume into the form
  // `options` asks for.
  static base::Error FromJson(std::string_view json, std::shared_ptr<PersistentVolume>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<PersistentVolume>* out);
  // Reads the volume from its own protobuf encoding (what a watch in
  // protobuf brings, out of its envelope) into the read form, the same
  // object FromJson makes of the server's JSON of it. `options` must ask
  // for the read form: the whole form is read from JSON alone.
  static base::Error FromProtobuf(std::string_view bytes, const DecodeOptions& options,
                                  std::shared_ptr<PersistentVolume>* out);

  std::string_view Kind() const override { return "PersistentVolume"; }
  std::string ToJson() const override;
  // A deep copy that can be changed.
  std::shared_ptr<PersistentVolume> Clone() const;

  // spec.csi; none when the volume has no CSI source.
  std::optional<CSIView> Csi() const {
    if (!(flags_ & kHasCsi)) return std::nullopt;
    return CSIView{texts_.Get(kCsiDriver), texts_.Get(kCsiVolumeHandle)};
  }
  // spec.volumeAttributesClassName ("" when absent).
  std::string_view VolumeAttributesClassName() const { return texts_.Get(kVac); }
  void SetVolumeAttributesClassName(std::string_view v) { SetText(kVac, v); }
  // Gives the volume the CSI source `csi`, or takes its CSI source away.
  // `csi` may view this volume's own texts.
  void SetCsi(std::optional<CSIView> csi) {
    const std::string driver(csi ? csi->driver : ""), handle(csi ? csi->volumeHandle : "");
    flags_ = csi ? (flags_ | kHasCsi) : (flags_ & ~kHasCsi);
    SetText(kCsiDriver, driver);
    SetText(kCsiVolumeHandle, handle);
  }

  enum { kCsiDriver = kMetaTexts, kCsiVolumeHandle, kVac, kTexts };
  enum { kHasCsi = 1 };
};
using PersistentVolumePtr = std::shared_ptr<const PersistentVolume>;

class PersistentVolumeClaim final : public TypedObject {
 public:
  PersistentVolumeClaim() : TypedObject(kTexts) {}
  static base::Error FromJson(std::string_view json, std::shared_ptr<PersistentVolumeClaim>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<PersistentVolumeClaim>* out);
  // As PersistentVolume::FromProtobuf.
  static base::Error FromProtobuf(std::string_view bytes, const DecodeOptions& options,
                                  std::shared_ptr<PersistentVolumeClaim>* out);

  std::string_view Kind() const override { return "PersistentVolumeClaim"; }
  std::string ToJson() const override;
  std::shared_ptr<PersistentVolumeClaim> Clone() const;

  std::string_view VolumeName() const { return texts_.Get(kVolumeName); }  // spec.volumeName
  // spec.volumeAttributesClassName ("" when absent).
  std::string_view VolumeAttributesClassName() const { return texts_.Get(kVac); }
  std::string_view Phase() const { return texts_.Get(kPhase); }  // status.phase
  void SetVolumeName(std::string_view v) { SetText(kVolumeName, v); }
  void SetVolumeAttributesClassName(std::string_view v) { SetText(kVac, v); }
  void SetPhase(std::string_view v) { SetText(kPhase, v); }

  enum { kVolumeName = kMetaTexts, kVac, kPhase, kTexts };
};
using PersistentVolumeClaimPtr = std::shared_ptr<const PersistentVolumeClaim>;

class Lease final : public TypedObject {
 public:
  Lease() : TypedObject(kTexts) {}
  static base::Error FromJson(std::string_view json, std::shared_ptr<Lease>* out) {
    return FromJson(json, DecodeOptions{}, out);
  }
  static base::Error FromJson(std::string_view json, const DecodeOptions& options,
                              std::shared_ptr<Lease>* out);

  std::string_view Kind() const override { return "Lease"; }
  std::string ToJson() const override;

  // spec.holderIdentity; none when absent or null ("" is a holder).
  std::optional<std::string_view> HolderIdentity() const {
    if (!(flags_ & kHasHolder)) return std::nullopt;
    return texts_.Get(kHolder);
  }
  void SetHolderIdentity(std::optional<std::string_view> v) {
    flags_ = v ? (flags_ | kHasHolder) : (flags_ & ~kHasHolder);
    SetText(kHolder, v.value_or(""));
  }

  enum { kHolder = kMetaTexts, kTexts };
  enum { kHasHolder = 1 };
};
using LeasePtr = std::shared_ptr<const Lease>;

// Reads from the protobuf encoding of any object (its own bytes) its
// metadata.resourceVersion and the value of the annotation `key`, if it has
// it: what a watch's bookmark says.
base::Error ReadProtobufVersion(std::string_view bytes, std::string_view key,
                                std::string* resourceVersion,
                                std::optional<std::string>* annotation);

// The marker a watch cache hands to a delete handler when it noticed the
// deletion only through a new listing: the key of the object and, where
// known, its last state.
class DeletedFinalStateUnknown final : public Object {
 public:
  DeletedFinalStateUnknown(std::string key, ObjectPtr obj) : key(std::move(key)), obj(std::move(obj)) {}
  std::string_view Kind() const override { return "DeletedFinalStateUnknown"; }
  std::optional<MetaView> Meta() const override { return std::nullopt; }
  std::string ToJson() const override;

  std::string key;
  ObjectPtr obj;  // may be null
};

}  // namespace corvane::kube
