// The protobuf side of wire.h: watch frames, the envelope, Status.
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/protobuf_fields.h"
#include "pkg/kubeapi/wire.h"

namespace corvane::kube {

namespace {

// Field numbers, from Kubernetes' generated.proto files.
namespace watchEvent {
constexpr uint32_t kType = 1, kObject = 2;  // metav1.WatchEvent
}
constexpr uint32_t kRawExtensionRaw = 1;  // runtime.RawExtension
namespace unknown {  // runtime.Unknown
constexpr uint32_t kTypeMeta = 1, kRaw = 2, kContentEncoding = 3, kContentType = 4;
}
constexpr uint32_t kTypeMetaKind = 2;  // runtime.TypeMeta
namespace status {                     // metav1.Status
constexpr uint32_t kMessage = 3, kReason = 4, kCode = 6;
}

}  // namespace

bool IsProtobufContentType(std::string_view contentType) {
  constexpr std::string_view kType = "application/vnd.kubernetes.protobuf";
  if (contentType.size() < kType.size()) return false;
  for (size_t i = 0; i < kType.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(contentType[i])) != kType[i]) return false;
  // Not a longer type of the same start ("...protobuf+x").
  return contentType.size() == kType.size() || contentType[kType.size()] == ';' ||
         contentType[kType.size()] == ' ';
}

base::Error ReadEnvelope(std::string_view enveloped, std::string_view* kind,
                         std::string_view* raw) {
  if (!enveloped.starts_with(kProtobufMagic))
    return base::Error::New("the object lacks the protobuf envelope's magic");
  *kind = {};
  *raw = {};
  std::string_view typeMeta, encoding, contentType;
  base::ProtobufFields f(enveloped.substr(kProtobufMagic.size()));
  while (f.Next()) {
    switch (f.Number()) {
      case unknown::kTypeMeta:
        f.Bytes(&typeMeta);
        break;
      case unknown::kRaw:
        f.Bytes(raw);
        break;
      case unknown::kContentEncoding:
        f.Bytes(&encoding);
        break;
      case unknown::kContentType:
        f.Bytes(&contentType);
        break;
    }
  }
  if (auto err = f.Err("the object's envelope")) return err;
  base::ProtobufFields t(typeMeta);
  while (t.Next())
    if (t.Number() == kTypeMetaKind) t.Bytes(kind);
  if (auto err = t.Err("the object's type")) return err;
  // The server writes its objects plain; anything else would need decoding
  // first, which nothing here does.
  if (!encoding.empty())
    return base::Errorf("the object is encoded as %q, which is not read", encoding);
  if (!contentType.empty() && !IsProtobufContentType(contentType))
    return base::Errorf("the envelope holds %q, not protobuf", contentType);
  return {};
}

bool ReadProtobufStatus(std::string_view enveloped, StatusFields* out) {
  std::string_view kind, raw;
  if (ReadEnvelope(enveloped, &kind, &raw)) return false;
  out->isStatus = kind == "Status";
  base::ProtobufFields f(raw);
  while (f.Next()) {
    switch (f.Number()) {
      case status::kMessage:
        f.Text(&out->message);
        break;
      case status::kReason:
        f.Text(&out->reason);
        break;
      case status::kCode: {
        int32_t code = 0;
        if (f.Int32(&code)) out->code = code;
        break;
      }
    }
  }
  return !f.failed();
}

base::Error ParseWatchFrame(std::string_view frame, WatchEvent* ev) {
  ev->type.clear();
  ev->object.clear();
  ev->protobuf = true;
  std::string_view type, object;
  bool haveObject = false;
  base::ProtobufFields f(frame);
  while (f.Next()) {
    switch (f.Number()) {
      case watchEvent::kType:
        f.Bytes(&type);
        break;
      case watchEvent::kObject:
        haveObject = f.Bytes(&object);
        break;
    }
  }
  if (auto err = f.Err()) return base::Errorf("malformed watch event: %v", err);
  std::string_view enveloped;
  base::ProtobufFields raw(object);
  while (raw.Next())
    if (raw.Number() == kRawExtensionRaw) raw.Bytes(&enveloped);
  if (auto err = raw.Err()) return base::Errorf("malformed watch event: the object: %v", err);
  if (type.empty() || !haveObject)
    return base::Error::New("malformed watch event: type or object missing");
  ev->type.assign(type);
  if (ev->type == "ERROR") {
    // As in a JSON stream: a Status inside the stream (410 Gone when the
    // version is too old); anything else in its place, or a code that is no
    // HTTP status, is a failure of the server all the same.
    StatusFields st;
    ReadProtobufStatus(enveloped, &st);
    const long code = st.code >= 400 && st.code <= 599 ? long(st.code) : 500;
    return StatusErrorOf(code, st, {});
  }
  if (ev->type != "ADDED" && ev->type != "MODIFIED" && ev->type != "DELETED" &&
      ev->type != "BOOKMARK")
    return base::Errorf("unknown watch event type %q", ev->type);
  std::string_view kind, own;
  if (auto err = ReadEnvelope(enveloped, &kind, &own))
    return base::Errorf("malformed watch event: %v", err);
  ev->object.assign(own);
  return {};
}

base::Error WatchFrameSplitter::Feed(std::string_view chunk,
                                     const std::function<bool(std::string_view)>& onFrame,
                                     bool* stopped) {
  *stopped = false;
  // The length of the frame at `p`, once its prefix is complete; an error
  // when the frame may not be read.
  auto length = [this](const char* p, size_t* n) -> base::Error {
    uint32_t be;
    memcpy(&be, p, 4);
    *n = size_t(__builtin_bswap32(be));
    if (*n > maxFrame_)
      return base::Errorf("watch event of %d bytes, more than the %d a stream may bring",
                          int64_t(*n), int64_t(maxFrame_));
    return {};
  };
  // First the frame begun in an earlier chunk.
  if (!pending_.empty()) {
    if (pending_.size() < 4) {
      size_t take = std::min(chunk.size(), 4 - pending_.size());
      pending_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (pending_.size() < 4) return {};
      if (auto err = length(pending_.data(), &want_)) return err;
    }
    size_t take = std::min(chunk.size(), 4 + want_ - pending_.size());
    pending_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (pending_.size() < 4 + want_) return {};
    std::string frame = std::move(pending_);
    pending_.clear();
    if (!onFrame(std::string_view(frame).substr(4))) {
      *stopped = true;
      return {};
    }
  }
  // Then the frames whole in this chunk, read where they lie.
  while (chunk.size() >= 4) {
    size_t n;
    if (auto err = length(chunk.data(), &n)) return err;
    if (chunk.size() - 4 < n) break;
    if (!onFrame(chunk.substr(4, n))) {
      *stopped = true;
      return {};
    }
    chunk.remove_prefix(4 + n);
  }
  if (!chunk.empty()) {
    pending_.assign(chunk);
    if (pending_.size() >= 4) length(pending_.data(), &want_);
  }
  return {};
}

}  // namespace corvane::kube
