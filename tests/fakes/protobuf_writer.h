// ProtobufWriter builds protobuf messages field by field, for tests that
// need the server's protobuf (Kubernetes' objects, watch frames) or broken
// forms of it, without generated code. Also the enveloped object and the
// length-prefixed frame of a watch stream. Header-only; no state beyond the
// message being built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::fakes {

class ProtobufWriter {
 public:
  // A length-delimited field: a string, bytes or a message.
  ProtobufWriter& Bytes(uint32_t field, std::string_view value) {
    Tag(field, 2);
    Varint(value.size());
    out_.append(value);
    return *this;
  }
  ProtobufWriter& Message(uint32_t field, const ProtobufWriter& m) { return Bytes(field, m.str()); }
  ProtobufWriter& Number(uint32_t field, uint64_t value) {
    Tag(field, 0);
    Varint(value);
    return *this;
  }
  // A map<string, string> entry.
  ProtobufWriter& Entry(uint32_t field, std::string_view key, std::string_view value) {
    return Message(field, ProtobufWriter().Bytes(1, key).Bytes(2, value));
  }
  // Raw bytes, for broken messages.
  ProtobufWriter& Raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  ProtobufWriter& Tag(uint32_t field, uint32_t wireType) {
    Varint(uint64_t(field) << 3 | wireType);
    return *this;
  }
  ProtobufWriter& Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(char(v | 0x80));
      v >>= 7;
    }
    out_.push_back(char(v));
    return *this;
  }

  const std::string& str() const { return out_; }

  // `object` of `kind` in the envelope ("k8s\0", runtime.Unknown).
  static std::string Envelope(std::string_view apiVersion, std::string_view kind,
                              std::string_view object) {
    ProtobufWriter typeMeta;
    typeMeta.Bytes(1, apiVersion).Bytes(2, kind);
    ProtobufWriter unknown;
    unknown.Message(1, typeMeta).Bytes(2, object).Bytes(3, "").Bytes(4, "");
    return std::string("k8s\0", 4) + unknown.str();
  }
  // A watch event as the server writes it: WatchEvent{type, RawExtension{raw}}.
  static std::string Event(std::string_view type, std::string_view enveloped) {
    return ProtobufWriter().Bytes(1, type).Message(2, ProtobufWriter().Bytes(1, enveloped)).str();
  }
  // `message` behind its 4-byte big-endian length.
  static std::string Frame(std::string_view message) {
    const uint32_t n = uint32_t(message.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(message);
    return out;
  }

 private:
  std::string out_;
};

}  // namespace corvane::fakes
