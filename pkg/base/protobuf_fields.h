// ProtobufFields walks the fields of one protobuf message held in a flat
// buffer, for readers that know the few fields they want by number and skip
// the rest (the API server's objects in Kubernetes' protobuf encoding). It
// reads through protobuf's CodedInputStream; whoever includes this links
// protobuf (dep_protobuf). Length-delimited values are views into the
// buffer, valid while it is.
//
// A fault (a truncated value, a length past the end, a field whose wire type
// is not the one its reader expects, a group, a zero or malformed tag) ends
// the walk: Next() returns false and Err() says what was wrong. Never throws.
// Not thread-safe; cheap to make, one per message.
#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::base {

class ProtobufFields {
 public:
  // Wire types.
  enum { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

  explicit ProtobufFields(std::string_view message)
      : data_(reinterpret_cast<const uint8_t*>(message.data())),
        size_(int(message.size())),
        in_(data_, size_) {}
  ProtobufFields(const ProtobufFields&) = delete;
  ProtobufFields& operator=(const ProtobufFields&) = delete;

  // Moves to the next field, skipping what the caller did not read of the
  // current one; false at the end of the message or after a fault.
  bool Next() {
    if (!err_.empty()) return false;
    if (unread_ && !SkipValue()) return false;
    if (in_.CurrentPosition() >= size_) return false;
    tag_ = in_.ReadTagNoLastTag();
    if (tag_ == 0 || (tag_ >> 3) == 0) return Fail("a malformed field tag");
    const uint32_t type = tag_ & 7;
    if (type == kStartGroup || type == kEndGroup)
      return Fail("field " + std::to_string(tag_ >> 3) + " is a group");
    if (type > kFixed32)
      return Fail("field " + std::to_string(tag_ >> 3) + " has wire type " +
                  std::to_string(type));
    unread_ = true;
    return true;
  }

  // The current field's number and wire type.
  uint32_t Number() const { return tag_ >> 3; }
  uint32_t WireType() const { return tag_ & 7; }

  // The current field's value as a length-delimited view (a string, bytes,
  // an embedded message, a map entry).
  bool Bytes(std::string_view* out) {
    if (!Expect(kBytes)) return false;
    unread_ = false;
    uint64_t len = 0;
    if (!in_.ReadVarint64(&len)) return Fail("a truncated length");
    if (len > uint64_t(size_ - in_.CurrentPosition()))
      return Fail("field " + std::to_string(Number()) + ": a length past the end");
    *out = std::string_view(reinterpret_cast<const char*>(data_) + in_.CurrentPosition(),
                            size_t(len));
    in_.Skip(int(len));
    return true;
  }
  bool Text(std::string* out) {
    std::string_view v;
    if (!Bytes(&v)) return false;
    out->assign(v);
    return true;
  }
  bool Varint(uint64_t* out) {
    if (!Expect(kVarint)) return false;
    unread_ = false;
    if (!in_.ReadVarint64(out)) return Fail("a truncated varint");
    return true;
  }
  bool Bool(bool* out) {
    uint64_t v = 0;
    if (!Varint(&v)) return false;
    *out = v != 0;
    return true;
  }
  // An int32 field (written as a sign-extended varint).
  bool Int32(int32_t* out) {
    uint64_t v = 0;
    if (!Varint(&v)) return false;
    *out = int32_t(uint32_t(v));
    return true;
  }

  // No fault so far: no error. Else the fault, after `context` (the
  // message's place, "metadata"), when given.
  Error Err(std::string_view context = {}) const {
    if (err_.empty()) return {};
    return Error::New(context.empty() ? err_ : std::string(context) + ": " + err_);
  }
  bool failed() const { return !err_.empty(); }

 private:
  bool Expect(uint32_t type) {
    if (!err_.empty()) return false;
    if (WireType() == type) return true;
    return Fail("field " + std::to_string(Number()) + " has wire type " +
                std::to_string(WireType()) + ", not " + std::to_string(type));
  }
  bool SkipValue() {
    switch (WireType()) {
      case kVarint: {
        unread_ = false;
        uint64_t v;
        if (!in_.ReadVarint64(&v)) return Fail("a truncated varint");
        return true;
      }
      case kFixed64:
        unread_ = false;
        if (!in_.Skip(8)) return Fail("a truncated fixed64");
        return true;
      case kFixed32:
        unread_ = false;
        if (!in_.Skip(4)) return Fail("a truncated fixed32");
        return true;
      default: {  // kBytes: Next() lets no other type through
        std::string_view ignored;
        return Bytes(&ignored);
      }
    }
  }
  bool Fail(std::string what) {
    if (err_.empty()) err_ = std::move(what);
    return false;
  }

  const uint8_t* const data_;
  const int size_;
  google::protobuf::io::CodedInputStream in_;
  uint32_t tag_ = 0;
  bool unread_ = false;  // the current field's value has not been read
  std::string err_;
};

}  // namespace corvane::base
