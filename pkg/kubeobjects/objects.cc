#include "pkg/kubeobjects/objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/kubeobjects/decoded.h"
#include "pkg/kubeobjects/json_text.h"
#include "pkg/kubeobjects/packed_json.h"

namespace corvane::kube {

using internal::decoded;
using internal::kInTreeAnnotation;
using internal::kInTreeLabels;
using internal::kInTreeSources;
using internal::kMaxTexts;

// --- TextBlock ---------------------------------------------------------------
//
// The header byte is the number of texts times two, plus one where the end
// offsets take four bytes instead of two.

namespace {

size_t Width(uint8_t header) { return (header & 1) ? 4 : 2; }

size_t EndAt(const char* data, size_t width, int i) {
  if (width == 2) {
    uint16_t v;
    memcpy(&v, data + 1 + 2 * size_t(i), 2);
    return v;
  }
  uint32_t v;
  memcpy(&v, data + 1 + 4 * size_t(i), 4);
  return v;
}

// The bytes the block at `data` takes.
size_t BlockSize(const char* data) {
  const uint8_t header = uint8_t(data[0]);
  const int n = header >> 1;
  const size_t width = Width(header);
  return 1 + n * width + (n ? EndAt(data, width, n - 1) : 0);
}

}  // namespace

TextBlock::TextBlock(const TextBlock& other) {
  if (!other.data_) return;
  const size_t size = BlockSize(other.data_);
  char* copy = new char[size];
  memcpy(copy, other.data_, size);
  Reset(copy, true);
}

TextBlock& TextBlock::operator=(const TextBlock& other) {
  if (this != &other) {
    TextBlock copy(other);
    Reset(copy.data_, copy.owned_);
    copy.owned_ = false;
  }
  return *this;
}

TextBlock::~TextBlock() { Reset(nullptr, false); }

void TextBlock::Reset(const char* at, bool owned) {
  if (owned_) delete[] data_;
  data_ = at;
  owned_ = owned;
}

std::string_view TextBlock::Get(int i) const {
  if (!data_) return {};
  const uint8_t header = uint8_t(data_[0]);
  const int n = header >> 1;
  if (i >= n) return {};
  const size_t width = Width(header);
  const size_t begin = i ? EndAt(data_, width, i - 1) : 0;
  const size_t end = EndAt(data_, width, i);
  return std::string_view(data_ + 1 + n * width + begin, end - begin);
}

void TextBlock::Set(int i, int n, std::string_view value) {
  std::vector<std::string> keep(static_cast<size_t>(n));
  std::vector<std::string_view> texts(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    keep[size_t(k)] = k == i ? std::string(value) : std::string(Get(k));
    texts[size_t(k)] = keep[size_t(k)];
  }
  char* block = new char[SizeOf(texts.data(), n)];
  Write(texts.data(), n, block);
  Reset(block, true);
}

size_t TextBlock::SizeOf(const std::string_view* texts, int n) {
  size_t total = 0;
  for (int k = 0; k < n; ++k) total += texts[k].size();
  return 1 + size_t(n) * (total > 0xffff ? 4 : 2) + total;
}

void TextBlock::Write(const std::string_view* texts, int n, char* at) {
  size_t total = 0;
  for (int k = 0; k < n; ++k) total += texts[k].size();
  const bool wide = total > 0xffff;
  at[0] = char(uint8_t(n << 1) | (wide ? 1 : 0));
  const size_t width = wide ? 4 : 2;
  char* bytes = at + 1 + size_t(n) * width;
  size_t end = 0;
  for (int k = 0; k < n; ++k) {
    memcpy(bytes + end, texts[k].data(), texts[k].size());
    end += texts[k].size();
    if (wide) {
      uint32_t v = uint32_t(end);
      memcpy(at + 1 + 4 * size_t(k), &v, 4);
    } else {
      uint16_t v = uint16_t(end);
      memcpy(at + 1 + 2 * size_t(k), &v, 2);
    }
  }
}

namespace {

// --- One allocation per decoded object ------------------------------------------
//
// A decoded object, its shared_ptr control block and its texts take one heap
// block: allocate_shared with an allocator that asks for the texts' bytes
// beyond the control block and tells where they start. The allocator is
// stateless (the size travels in a variable of the thread), so the control
// block does not store it.

thread_local size_t tailBytes = 0;
thread_local char* tailAt = nullptr;

template <typename T>
struct tailAllocator {
  using value_type = T;
  tailAllocator() = default;
  template <typename U>
  tailAllocator(const tailAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    char* p = static_cast<char*>(::operator new(bytes + tailBytes));
    tailAt = p + bytes;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(static_cast<void*>(p)); }
  friend bool operator==(const tailAllocator&, const tailAllocator&) { return true; }
};

// A new T whose texts are `texts`, held in the object's own allocation.
template <typename T>
std::shared_ptr<T> MakeWithTexts(const std::string_view* texts, int n) {
  tailBytes = TextBlock::SizeOf(texts, n);
  auto obj = std::allocate_shared<T>(tailAllocator<T>());
  tailBytes = 0;
  TextBlock::Write(texts, n, tailAt);
  obj->texts_.Borrow(tailAt);
  return obj;
}

using packed::FieldValue;
using packed::TypedField;

// What a typed field of the packed form holds.
enum class Role {
  kText,         // a string: text `text` of the object
  kAnnotations,  // metadata.annotations
  kCsi,          // spec.csi, a gate: its presence
  kHolder,       // a string, null reading as absent: text `text` and a flag
  kLabels,       // metadata.labels (read form of a volume: for the in-tree source)
  kInTree,       // an in-tree volume source (read form of a volume)
};

struct FieldSpec {
  TypedField field;
  Role role;
  int text = -1;
  // The read form keeps it (a text or the annotations).
  bool readKeeps = true;
};

struct KindSpec {
  std::vector<FieldSpec> specs;
  std::vector<TypedField> fields;  // of the whole form
  std::vector<TypedField> readFields;
  int texts = 0;
  uint8_t presenceFlag = 0;  // of kCsi and kHolder
  // The read form keeps the resource-group annotation of an in-tree source
  // until it knows whether the object (a volume) has one.
  bool inTree = false;
};

std::vector<FieldSpec> MetaSpecs(bool readKeepsUid, bool readKeepsAnnotations) {
  return {
      {{{"metadata", "name"}}, Role::kText, TypedObject::kName},
      {{{"metadata", "namespace"}}, Role::kText, TypedObject::kNamespace},
      {{{"metadata", "uid"}}, Role::kText, TypedObject::kUid, readKeepsUid},
      {{{"metadata", "resourceVersion"}}, Role::kText, TypedObject::kResourceVersion},
      {{{"metadata", "annotations"}}, Role::kAnnotations, -1, readKeepsAnnotations},
  };
}

// Ids of the whole form come first; the read form's own follow them, so
// that a rest packed by the whole form's table is written by either.
const KindSpec* NewKind(std::vector<FieldSpec> specs, size_t wholeCount, int texts, uint8_t flag,
                        bool inTree = false) {
  auto* k = new KindSpec{std::move(specs), {}, {}, texts, flag, inTree};
  for (size_t i = 0; i < k->specs.size(); ++i) {
    if (i < wholeCount) k->fields.push_back(k->specs[i].field);
    k->readFields.push_back(k->specs[i].field);
  }
  return k;
}

const KindSpec& PvKind() {
  static const KindSpec* kind = [] {
    auto specs = MetaSpecs(/*uid=*/false, /*annotations=*/true);
    specs.push_back({{{"spec", "csi"}, true}, Role::kCsi});
    specs.push_back({{{"spec", "csi", "driver"}}, Role::kText, PersistentVolume::kCsiDriver});
    specs.push_back(
        {{{"spec", "csi", "volumeHandle"}}, Role::kText, PersistentVolume::kCsiVolumeHandle});
    specs.push_back({{{"spec", "volumeAttributesClassName"}}, Role::kText, PersistentVolume::kVac});
    const size_t whole = specs.size();
    specs.push_back({{{"metadata", "labels"}}, Role::kLabels});
    for (std::string_view source : kInTreeSources)
      specs.push_back({{{"spec", source}}, Role::kInTree});
    return NewKind(std::move(specs), whole, PersistentVolume::kTexts, PersistentVolume::kHasCsi,
                   /*inTree=*/true);
  }();
  return *kind;
}

const KindSpec& PvcKind() {
  static const KindSpec* kind = [] {
    auto specs = MetaSpecs(/*uid=*/true, /*annotations=*/true);
    specs.push_back({{{"spec", "volumeName"}}, Role::kText, PersistentVolumeClaim::kVolumeName});
    specs.push_back(
        {{{"spec", "volumeAttributesClassName"}}, Role::kText, PersistentVolumeClaim::kVac});
    specs.push_back({{{"status", "phase"}}, Role::kText, PersistentVolumeClaim::kPhase});
    const size_t whole = specs.size();
    return NewKind(std::move(specs), whole, PersistentVolumeClaim::kTexts, 0);
  }();
  return *kind;
}

const KindSpec& LeaseKind() {
  static const KindSpec* kind = [] {
    auto specs = MetaSpecs(/*uid=*/false, /*annotations=*/false);
    specs.push_back({{{"spec", "holderIdentity"}}, Role::kHolder, Lease::kHolder});
    const size_t whole = specs.size();
    return NewKind(std::move(specs), whole, Lease::kTexts, Lease::kHasHolder);
  }();
  return *kind;
}

// Whether the read form keeps the annotation `key` of a kind that keeps
// annotations.
bool KeepsAnnotation(const DecodeOptions& o, std::string_view key) {
  return !o.annotationPrefix.empty() && key.starts_with(o.annotationPrefix);
}

// The packer's view while decoding: stores what it is handed in `out`.
// `options` null: the whole form.
class decodeBinding : public packed::Binding {
 public:
  decodeBinding(const KindSpec& kind, const DecodeOptions* options, decoded* out)
      : kind_(kind), options_(options), out_(out) {}
  const std::vector<TypedField>& Fields() const override {
    return ReadForm() ? kind_.readFields : kind_.fields;
  }
  base::Error Take(int id, const FieldValue& raw) override {
    const FieldSpec& spec = kind_.specs[size_t(id)];
    const bool keep = !ReadForm() || spec.readKeeps;
    switch (spec.role) {
      case Role::kText:
        if (raw.kind == FieldValue::kObject) return base::Error::New("expected a string");
        if (keep) out_->texts[spec.text].assign(raw.text);
        return {};
      case Role::kHolder:
        if (raw.kind == FieldValue::kNull) {
          out_->flags &= uint8_t(~kind_.presenceFlag);
          out_->texts[spec.text].clear();
          return {};
        }
        if (raw.kind != FieldValue::kString) return base::Error::New("expected a string");
        out_->flags |= kind_.presenceFlag;
        out_->texts[spec.text].assign(raw.text);
        return {};
      case Role::kCsi:
        out_->flags |= kind_.presenceFlag;
        return {};
      case Role::kAnnotations: {
        if (raw.kind == FieldValue::kString) return base::Error::New("expected an object");
        if (raw.kind == FieldValue::kNull) return {};
        // Read in full, so that a malformed map is refused in either form.
        std::vector<std::pair<std::string, std::string>> entries;
        if (auto err = json::ParseStringPairs(raw.text, &entries)) return err;
        if (!keep) return {};
        if (ReadForm()) {
          // The resource group of an in-tree Azure File volume is kept
          // until the decoding knows whether the volume is one.
          std::erase_if(entries, [&](const auto& e) {
            return !KeepsAnnotation(*options_, e.first) &&
                   !(kind_.inTree && e.first == kInTreeAnnotation);
          });
        }
        out_->annotations = Annotations::FromPairs(std::move(entries));
        return {};
      }
      case Role::kLabels:
      case Role::kInTree:
        if (raw.kind == FieldValue::kString) return base::Error::New("expected an object");
        if (raw.kind == FieldValue::kNull) return {};
        if (spec.role == Role::kLabels) {
          out_->labelsJson.assign(raw.text);
        } else if (out_->inTreeSource.empty()) {
          out_->inTreeSource = spec.field.path.back();
          out_->inTreeJson.assign(raw.text);
        }
        return {};
    }
    return {};
  }
  bool Present(int) const override { return false; }
  void Write(int, std::string*) const override {}

 private:
  bool ReadForm() const { return options_ && options_->readForm; }

  const KindSpec& kind_;
  const DecodeOptions* options_;
  decoded* out_;
};

// The writer's view: the typed fields of `obj`.
class writeBinding : public packed::Binding {
 public:
  writeBinding(const KindSpec& kind, const TypedObject& obj) : kind_(kind), obj_(obj) {}
  const std::vector<TypedField>& Fields() const override { return kind_.fields; }
  base::Error Take(int, const FieldValue&) override { return {}; }
  // A field is written where the original had none only when it has been
  // set: a volume source without a handle must not gain an empty one.
  bool Present(int id) const override {
    const FieldSpec& spec = kind_.specs[size_t(id)];
    switch (spec.role) {
      case Role::kText:
        return !obj_.texts_.Get(spec.text).empty();
      case Role::kHolder:
      case Role::kCsi:
        return obj_.flags_ & kind_.presenceFlag;
      case Role::kAnnotations:
        return !obj_.annotations_.empty();
      default:
        return false;
    }
  }
  void Write(int id, std::string* out) const override {
    const FieldSpec& spec = kind_.specs[size_t(id)];
    if (spec.role == Role::kText || spec.role == Role::kHolder)
      return packed::AppendQuoted(obj_.texts_.Get(spec.text), out);
    if (spec.role != Role::kAnnotations) return;
    out->push_back('{');
    bool first = true;
    for (const auto& [k, v] : obj_.annotations_) {
      if (!first) out->push_back(',');
      first = false;
      packed::AppendQuoted(k, out);
      out->push_back(':');
      packed::AppendQuoted(v, out);
    }
    out->push_back('}');
  }

 private:
  const KindSpec& kind_;
  const TypedObject& obj_;
};

// The packed rest is kept in one allocation: a varint length, then bytes.
std::shared_ptr<const void> StoreRest(const std::string& packedRest) {
  // The length is written 7 bits at a time, lowest first, with the top bit set on all but the last
  // byte. A packed text of 300 bytes gets the header AC 02 and takes 302 bytes in the block.
  std::string header;
  size_t n = packedRest.size();
  do {
    uint8_t b = uint8_t(n & 0x7f);
    n >>= 7;
    header.push_back(char(n ? (b | 0x80) : b));
  } while (n);
  auto block = std::make_shared_for_overwrite<char[]>(header.size() + packedRest.size());
  memcpy(block.get(), header.data(), header.size());
  memcpy(block.get() + header.size(), packedRest.data(), packedRest.size());
  // The aliasing constructor shares ownership with `block` but points at its first byte as const
  // void, so the holder needs no knowledge of the array type and the right deleter still runs.
  return std::shared_ptr<const void>(block, block.get());
}

// The reverse of StoreRest. The view points into the block and is valid only while some owner
// keeps it alive; an object that has no rest yields an empty view.
std::string_view RestView(const std::shared_ptr<const void>& rest) {
  if (!rest) return {};
  const auto* p = static_cast<const uint8_t*>(rest.get());
  size_t n = 0;
  int shift = 0;
  size_t i = 0;
  for (;; ++i, shift += 7) {
    // For the header AC 02 this adds 0x2C = 44 and then 2 << 7 = 256, giving 300. The loop ends
    // with `i` on the last header byte, so the content begins one further.
    n |= size_t(p[i] & 0x7f) << shift;
    if (!(p[i] & 0x80)) break;
  }
  return std::string_view(reinterpret_cast<const char*>(p + i + 1), n);
}

// What the read form keeps of an in-tree volume source (a volume without a
// CSI source): the source, with the zone labels, packed as a whole-form
// object whose typed fields are all absent, so that ToJson merges them in
// as for any other; the resource-group annotation only on such a volume.
base::Error KeepInTree(decoded* d, std::shared_ptr<const void>* rest) {
  if (d->inTreeSource.empty() || (d->flags & PersistentVolume::kHasCsi)) {
    d->annotations.Erase(kInTreeAnnotation);
    return {};
  }
  std::string reduced = "{";
  std::vector<std::pair<std::string, std::string>> labels;
  if (!d->labelsJson.empty()) {
    if (auto err = json::ParseStringPairs(d->labelsJson, &labels))
      return base::Errorf("metadata.labels: %v", err);
  }
  std::erase_if(labels, [](const auto& l) {
    return std::find(std::begin(kInTreeLabels), std::end(kInTreeLabels), l.first) ==
           std::end(kInTreeLabels);
  });
  if (!labels.empty()) {
    reduced += "\"metadata\":{\"labels\":{";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) reduced.push_back(',');
      packed::AppendQuoted(labels[i].first, &reduced);
      reduced.push_back(':');
      packed::AppendQuoted(labels[i].second, &reduced);
    }
    reduced += "}},";
  }
  reduced += "\"spec\":{";
  packed::AppendQuoted(d->inTreeSource, &reduced);
  reduced.push_back(':');
  reduced += d->inTreeJson;
  reduced += "}}";
  decoded holder;
  decodeBinding binding(PvKind(), nullptr, &holder);
  std::string out;
  if (auto err = packed::Pack(reduced, &binding, &out)) return err;
  *rest = StoreRest(out);
  return {};
}

// Builds a T from what decoding found in `found`; `packedRest`: the packed
// rest of the whole form (null: the read form).
template <typename T>
base::Error Finish(decoded* found, std::string_view kindName, const KindSpec& kind,
                   const std::string* packedRest, std::shared_ptr<T>* out) {
  if (found->texts[TypedObject::kName].empty())
    return base::Errorf("cannot decode %s: object has no metadata.name", kindName);
  std::shared_ptr<const void> rest;
  if (packedRest) {
    rest = StoreRest(*packedRest);
  } else if (&kind == &PvKind()) {
    if (auto err = KeepInTree(found, &rest))
      return base::Errorf("cannot decode %s: %v", kindName, err);
  }
  std::string_view texts[kMaxTexts];
  for (int i = 0; i < kind.texts; ++i) texts[i] = found->texts[i];
  auto obj = MakeWithTexts<T>(texts, kind.texts);
  obj->annotations_ = std::move(found->annotations);
  obj->rest_ = std::move(rest);
  obj->flags_ = found->flags;
  *out = std::move(obj);
  return {};
}

// Decodes `json`, an object of `kind`, into a new T in the form `options`
// asks for. The read form keeps no rest but an in-tree source: the packed
// text goes to a buffer of the thread.
template <typename T>
base::Error Decode(std::string_view json, std::string_view kindName, const KindSpec& kind,
                   const DecodeOptions& options, std::shared_ptr<T>* out) {
  decoded& found = internal::ThreadDecoded();
  thread_local std::string scratch;
  std::string whole;
  std::string& packedText = options.readForm ? scratch : whole;
  packedText.clear();
  if (!options.readForm) packedText.reserve(json.size() / 2);
  decodeBinding binding(kind, &options, &found);
  base::Error err = packed::Pack(json, &binding, &packedText);
  if (options.readForm && scratch.capacity() > (64 << 10)) {
    // A large object must not pin its size in the buffer of every thread.
    std::string().swap(scratch);
  }
  if (err) return base::Errorf("cannot decode %s: %v", kindName, err);
  return Finish(&found, kindName, kind, options.readForm ? nullptr : &whole, out);
}

std::string Write(const KindSpec& kind, const TypedObject& obj) {
  std::string out;
  packed::Unpack(RestView(obj.rest_), writeBinding(kind, obj), &out);
  return out;
}

}  // namespace

namespace internal {

decoded& ThreadDecoded() {
  thread_local decoded found;
  found.Clear();
  return found;
}

base::Error FinishReadForm(decoded* found, std::shared_ptr<PersistentVolume>* out) {
  return Finish(found, "PersistentVolume", PvKind(), nullptr, out);
}

base::Error FinishReadForm(decoded* found, std::shared_ptr<PersistentVolumeClaim>* out) {
  return Finish(found, "PersistentVolumeClaim", PvcKind(), nullptr, out);
}

}  // namespace internal

base::Error PersistentVolume::FromJson(std::string_view json, const DecodeOptions& options,
                                       std::shared_ptr<PersistentVolume>* out) {
  return Decode(json, "PersistentVolume", PvKind(), options, out);
}

std::string PersistentVolume::ToJson() const { return Write(PvKind(), *this); }

std::shared_ptr<PersistentVolume> PersistentVolume::Clone() const {
  // Members are copied, but the packed rest is held by a shared pointer to const bytes, so the
  // copy refers to the same block. A clone can have its members changed without affecting the
  // source.
  return std::make_shared<PersistentVolume>(*this);
}

base::Error PersistentVolumeClaim::FromJson(std::string_view json, const DecodeOptions& options,
                                            std::shared_ptr<PersistentVolumeClaim>* out) {
  return Decode(json, "PersistentVolumeClaim", PvcKind(), options, out);
}

std::string PersistentVolumeClaim::ToJson() const { return Write(PvcKind(), *this); }

std::shared_ptr<PersistentVolumeClaim> PersistentVolumeClaim::Clone() const {
  // As with volumes, the clone shares the packed rest and owns its members.
  return std::make_shared<PersistentVolumeClaim>(*this);
}

base::Error Lease::FromJson(std::string_view json, const DecodeOptions& options,
                            std::shared_ptr<Lease>* out) {
  return Decode(json, "Lease", LeaseKind(), options, out);
}

std::string Lease::ToJson() const { return Write(LeaseKind(), *this); }

std::string DeletedFinalStateUnknown::ToJson() const {
  // The wrapper is put together by hand, as it has no packed rest. The key goes through
  // AppendQuoted because it may contain characters that need escaping, whereas the object's text
  // is already JSON and is inserted as it is.
  std::string out = "{\"key\":";
  packed::AppendQuoted(key, &out);
  out += ",\"obj\":";
  // Without a last known object the member is still written, as null, so that the output keeps
  // both names.
  out += obj ? obj->ToJson() : "null";
  out += "}";
  return out;
}

}  // namespace corvane::kube
