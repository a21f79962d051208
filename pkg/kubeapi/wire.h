// Reading what the API server sends besides objects: the Status body of a
// failed answer and the events of a watch stream, as JSON lines or in
// Kubernetes' protobuf encoding. Pure functions and a per-stream splitter;
// thread-safe but for the splitter, which is one stream's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeapi/client.h"

namespace corvane::kube {

// Turns an answer other than 2xx into the Status error that client.h
// describes; a body that is no Status gives a message naming the HTTP code.
// The body is a Status in JSON or, when it starts with the protobuf magic,
// in protobuf (a watch that asked for protobuf is refused so).
base::Error StatusError(long httpCode, std::string_view body);

// Reads one line of a watch stream. Blank lines set `*skip`. An ERROR event
// gives its Status as the error; malformed lines and unknown types give
// errors that say so.
base::Error ParseWatchLine(std::string_view line, WatchEvent* ev, bool* skip);

// --- Protobuf ------------------------------------------------------------------
//
// A watch stream in protobuf is a run of frames, each a 4-byte big-endian
// length and a metav1.WatchEvent{type = 1, object = 2} of that length. The
// event's object (a runtime.RawExtension{raw = 1}) is enveloped: the magic
// "k8s\0", then a runtime.Unknown{typeMeta = 1 {apiVersion = 1, kind = 2},
// raw = 2, contentEncoding = 3, contentType = 4} whose raw is the object's
// own encoding (a bookmark's: an object of the watched kind with only its
// metadata).

// What a watch asks for when it prefers protobuf and still takes JSON.
inline constexpr std::string_view kProtobufWatchAccept =
    "application/vnd.kubernetes.protobuf;stream=watch, application/json";
// Whether an answer's Content-Type is Kubernetes' protobuf.
bool IsProtobufContentType(std::string_view contentType);
// The magic before an enveloped object.
inline constexpr std::string_view kProtobufMagic{"k8s\0", 4};

// Reads one frame of a protobuf watch stream (without its length prefix).
// `ev->object` becomes the object's own bytes, `ev->protobuf` true. An ERROR
// event gives its Status as the error; malformed frames and unknown types
// give errors that say so.
base::Error ParseWatchFrame(std::string_view frame, WatchEvent* ev);

// Reads an enveloped object: its kind and its own bytes (views into
// `enveloped`).
base::Error ReadEnvelope(std::string_view enveloped, std::string_view* kind,
                         std::string_view* raw);

// The fields of a metav1.Status as the errors read them.
struct StatusFields {
  bool isStatus = false;  // the kind is "Status"
  std::string message;
  std::string reason;
  int64_t code = 0;  // 0: none
};
// Reads an enveloped Status; false when `enveloped` is none (a fault in it
// keeps what was read before).
bool ReadProtobufStatus(std::string_view enveloped, StatusFields* out);
// The Status error of client.h from the fields read; `snippet`, the start
// of a body that is no Status, joins a message that is missing.
base::Error StatusErrorOf(long httpCode, const StatusFields& st, std::string_view snippet);

// Cuts one protobuf watch stream into frames as its bytes come in.
class WatchFrameSplitter {
 public:
  // Frames longer than `maxFrame` end the stream.
  explicit WatchFrameSplitter(size_t maxFrame) : maxFrame_(maxFrame) {}

  // Hands each frame that `chunk` completes to `onFrame`, in order, until
  // one returns false (then `*stopped`); keeps the bytes of an incomplete
  // one. A frame longer than the bound is an error, found from its length
  // before its bytes are read.
  base::Error Feed(std::string_view chunk, const std::function<bool(std::string_view)>& onFrame,
                   bool* stopped);
  // Bytes of an incomplete frame are held: the stream must not end here.
  bool Partial() const { return !pending_.empty(); }

 private:
  // The frame whose first bytes `pending_` holds: its length, once known.
  size_t want_ = 0;
  const size_t maxFrame_;
  std::string pending_;
};

}  // namespace corvane::kube
