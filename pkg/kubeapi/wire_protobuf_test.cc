// Watch streams in protobuf: frames, the envelope, ERROR events and Status
// bodies, read alone and through the real client from a server that
// answers with the case's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "pkg/kubeapi/rest_client.h"
#include "pkg/kubeapi/wire.h"
#include "tests/fakes/protobuf_writer.h"
#include "tests/fakes/scripted_http_server.h"

namespace corvane::kube {
namespace {

using namespace std::chrono_literals;
using fakes::ProtobufWriter;
using fakes::scriptedHttpServer;

constexpr std::string_view kProtobuf = "application/vnd.kubernetes.protobuf;stream=watch";

// A volume's own bytes: metadata{name, resourceVersion}.
std::string Volume(const std::string& name, const std::string& rv) {
  return ProtobufWriter().Message(1, ProtobufWriter().Bytes(1, name).Bytes(6, rv)).str();
}
std::string VolumeEvent(const std::string& type, const std::string& name, const std::string& rv) {
  // Two layers go around the volume: the envelope with its magic and type, then the event with its
  // own type. ParseWatchFrame takes both off again, so `ev.object` must equal Volume(name, rv)
  // byte for byte.
  return ProtobufWriter::Event(type, ProtobufWriter::Envelope("v1", "PersistentVolume",
                                                                Volume(name, rv)));
}
std::string StatusEvent(int64_t code, const std::string& reason, const std::string& message) {
  // ReadProtobufStatus reads fields 3, 4 and 6 as message, reason and code. Field 2 matches no
  // case of its switch, so the reader has to step over it without a fault.
  std::string status = ProtobufWriter()
                           .Bytes(2, "Failure")
                           .Bytes(3, message)
                           .Bytes(4, reason)
                           .Number(6, uint64_t(code))
                           .str();
  return ProtobufWriter::Event("ERROR", ProtobufWriter::Envelope("v1", "Status", status));
}

TEST(WatchFrameTest, EventsErrorsAndBrokenFrames) {
  const std::string pv = Volume("pv-1", "7");
  // A row with a type must parse; a row with null must fail with the given code and text. A Status
  // code of 200 lies outside 400 to 599, so ParseWatchFrame reports 500; an object without the
  // magic leaves the StatusFields at their defaults, and code 0 becomes 500 too. The row with a
  // length past the end declares 100 bytes for field 1 and brings 5.
  struct {
    const char* name;
    std::string frame;
    const char* type;   // of the event read; null: an error
    int code;           // of the error's HTTP domain (0: none)
    const char* error;  // a part of the error's message
  } cases[] = {
      {"an added volume", VolumeEvent("ADDED", "pv-1", "7"), "ADDED", 0, ""},
      {"a bookmark", VolumeEvent("BOOKMARK", "", "9"), "BOOKMARK", 0, ""},
      {"an ERROR: 410 Expired", StatusEvent(410, "Expired", "too old resource version: 1 (5)"),
       nullptr, 410, "too old resource version"},
      {"an ERROR whose code is no HTTP error", StatusEvent(200, "", "odd"), nullptr, 500, "odd"},
      {"an ERROR whose object is no envelope",
       ProtobufWriter::Event("ERROR", "{\"kind\":\"Status\"}"), nullptr, 500, "HTTP 500"},
      {"an unknown type", VolumeEvent("CHANGED", "pv-1", "7"), nullptr, 0,
       "unknown watch event type \"CHANGED\""},
      {"no object", ProtobufWriter().Bytes(1, "ADDED").str(), nullptr, 0, "type or object missing"},
      {"the wrong magic",
       ProtobufWriter::Event("ADDED", "k8z" + ProtobufWriter::Envelope("v1", "X", pv).substr(3)),
       nullptr, 0, "magic"},
      {"the type of the wrong wire type", ProtobufWriter().Number(1, 5).str(), nullptr, 0,
       "field 1 has wire type 0, not 2"},
      {"the object of the wrong wire type", ProtobufWriter().Bytes(1, "ADDED").Number(2, 1).str(),
       nullptr, 0, "field 2 has wire type 0, not 2"},
      {"a length past the end", ProtobufWriter().Tag(1, 2).Varint(100).Raw("ADDED").str(), nullptr,
       0, "a length past the end"},
      {"a truncated varint", ProtobufWriter().Tag(3, 0).Raw("\x80").str(), nullptr, 0,
       "a truncated varint"},
      {"a group", ProtobufWriter().Tag(4, 3).str(), nullptr, 0, "group"},
      {"a gzipped object",
       ProtobufWriter::Event(
           "ADDED", std::string("k8s\0", 4) + ProtobufWriter().Bytes(2, pv).Bytes(3, "gzip").str()),
       nullptr, 0, "encoded as \"gzip\""},
      {"JSON in the envelope",
       ProtobufWriter::Event("ADDED", std::string("k8s\0", 4) + ProtobufWriter()
                                                                    .Bytes(2, "{}")
                                                                    .Bytes(4, "application/json")
                                                                    .str()),
       nullptr, 0, "not protobuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEvent ev;
    base::Error err = ParseWatchFrame(c.frame, &ev);
    if (c.type) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ev.type, c.type);
      EXPECT_TRUE(ev.protobuf);
      // The bookmark parses as well, but it has an empty name and version 9, so its bytes are not
      // those of `pv`.
      if (ev.type == "ADDED") EXPECT_EQ(ev.object, pv);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Find(base::kHttpDomain).code(), c.code) << err.message();
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  WatchEvent ev;
  base::Error gone = ParseWatchFrame(StatusEvent(410, "Expired", "too old"), &ev);
  EXPECT_EQ(gone.reason(), "Expired");
}

TEST(WatchFrameSplitterTest, FramesCutAnywhereComeWholeAndInOrder) {
  // The empty frame is a prefix of four zero bytes and must be handed over as an empty view as
  // soon as that prefix is complete. The 300-byte name pushes the length over 255, so the prefix
  // needs two of its bytes.
  const std::vector<std::string> frames = {VolumeEvent("ADDED", "pv-1", "1"), "",
                                           VolumeEvent("ADDED", std::string(300, 'v'), "2"),
                                           VolumeEvent("BOOKMARK", "", "3")};
  std::string stream;
  for (const auto& f : frames) stream += ProtobufWriter::Frame(f);
  // With chunks of 1 every byte passes through `pending_`; with one chunk for the whole stream
  // every frame is read where it lies. The sizes between cut prefixes and bodies at different
  // places.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    // The splitter keeps bytes between calls, so each chunk size starts with a new one.
    WatchFrameSplitter splitter(1 << 20);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // Starts as true so that the check below proves that Feed resets it.
      bool stopped = true;
      ASSERT_FALSE(splitter.Feed(std::string_view(stream).substr(at, chunk),
                                 [&](std::string_view f) {
                                   // The view points into the chunk or into a string local to
                                   // Feed, so the bytes are copied before the handler returns.
                                   got.emplace_back(f);
                                   return true;
                                 },
                                 &stopped));
      EXPECT_FALSE(stopped);
    }
    EXPECT_EQ(got, frames);
    EXPECT_FALSE(splitter.Partial());
  }
}

TEST(WatchFrameSplitterTest, StopsOversizedAndPartialFrames) {
  const std::string one = ProtobufWriter::Frame(VolumeEvent("ADDED", "pv-1", "1"));
  auto collect = [](std::vector<std::string>* got, size_t stopAfter) {
    // The size is compared after the frame is added: with `stopAfter` 2 the first call finds 1 < 2
    // and goes on, the second finds 2 < 2 false and stops.
    return [got, stopAfter](std::string_view f) {
      got->emplace_back(f);
      return got->size() < stopAfter;
    };
  };
  {
    SCOPED_TRACE("the handler stops the stream");
    WatchFrameSplitter s(1 << 20);
    std::vector<std::string> got;
    bool stopped = false;
    // Stopping is no error: Feed returns an empty one and sets the flag. The third frame is whole
    // in the chunk but must not be handed over.
    EXPECT_FALSE(s.Feed(one + one + one, collect(&got, 2), &stopped));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(got.size(), 2u);
  }
  {
    SCOPED_TRACE("a frame longer than allowed fails on its length alone");
    WatchFrameSplitter s(100);
    std::vector<std::string> got;
    bool stopped = false;
    // The last four bytes are 0x00001000, a length of 4096 against a bound of 100. No body
    // follows, so the error has to come from the prefix; the frame ahead of it is still delivered.
    base::Error err = s.Feed(one + std::string("\0\0\x10\0", 4), collect(&got, 9), &stopped);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "watch event of 4096 bytes, more than the 100 a stream may bring");
    EXPECT_EQ(got.size(), 1u);
    // The same prefix in two halves takes the path through `pending_`: after 2 bytes the length is
    // unknown and Feed waits, after 4 it is checked and refused.
    WatchFrameSplitter split(100);
    EXPECT_FALSE(split.Feed(std::string("\0\0", 2), collect(&got, 9), &stopped));
    EXPECT_TRUE(split.Feed(std::string("\x10\0", 2), collect(&got, 9), &stopped));
  }
  {
    SCOPED_TRACE("a stream cut inside a frame holds it");
    WatchFrameSplitter s(1 << 20);
    std::vector<std::string> got;
    bool stopped = false;
    // Six bytes are the whole prefix and two bytes of the body. Feed returns no error for them;
    // whoever sees the stream end has to ask Partial().
    EXPECT_FALSE(s.Feed(one + one.substr(0, 6), collect(&got, 9), &stopped));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(s.Partial());
  }
}

std::string ReadTestdata(const std::string& name) {
  // CORVANE_SOURCE_DIR has to be set to the root of the source tree. A file that cannot be opened
  // gives an empty string rather than an error, so a caller has to check for that.
  std::ifstream in(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/pkg/kubeapi/testdata/" +
                   name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WatchFrameTest, StatusBodiesInProtobuf) {
  // kube-apiserver's own refusal of a streamed listing with a wrong
  // resourceVersionMatch, to a watch that asked for protobuf.
  const std::string refused = ReadTestdata("watch-refused.status.pb");
  ASSERT_FALSE(refused.empty());
  base::Error err = StatusError(422, refused);
  EXPECT_EQ(err.code(), 422);
  EXPECT_EQ(err.reason(), "Invalid");
  EXPECT_NE(err.message().find("sendInitialEvents requires setting resourceVersionMatch"),
            std::string::npos)
      << err.message();
  // Broken ones are named by the HTTP code, without their bytes.
  for (const std::string& body : {std::string("k8s\0", 4), std::string("k8s\0\x0a\xff", 6)}) {
    // The first body is the bare magic, an envelope without a kind. In the second, 0x0a announces
    // field 1 as bytes and 0xff begins a length that never ends. Neither yields a Status, so the
    // message rests on the code alone.
    base::Error e = StatusError(503, body);
    EXPECT_EQ(e.reason(), "ServiceUnavailable");
    EXPECT_EQ(e.message(), "the server responded with HTTP 503 (ServiceUnavailable)");
  }
}

// The real client against a server that answers the watch with the case's
// stream: what the handler gets, and how the watch ends.
TEST(ProtobufWatchTest, TheAnswersTypeDecidesHowTheStreamIsRead) {
  const std::string added = ProtobufWriter::Frame(VolumeEvent("ADDED", "pv-1", "7"));
  const std::string bookmark = ProtobufWriter::Frame(VolumeEvent("BOOKMARK", "", "8"));
  const std::string refusal = ReadTestdata("watch-refused.status.pb");
  // In the cut row, 9 bytes are the prefix and 5 of the body. The prefix 0x05000000 is 83886080,
  // above the bound of 67108864. In the broken frame, 0x0a 0x7f declares 127 bytes for field 1 and
  // brings none. The frame ahead of each of these faults must still reach the handler.
  struct {
    const char* name;
    std::string answer;
    std::vector<std::string> types;  // of the events delivered
    bool protobuf;                   // they carry protobuf
    const char* error;               // part of the watch's error; "" none
  } cases[] = {
      {"protobuf frames",
       scriptedHttpServer::StreamAnswer(added + bookmark, std::string(kProtobuf)),
       {"ADDED", "BOOKMARK"}, true, ""},
      {"JSON lines to a watch that prefers protobuf",
       scriptedHttpServer::StreamAnswer(
           R"({"type":"ADDED","object":{"metadata":{"name":"pv-1"}}})" "\n"),
       {"ADDED"}, false, ""},
      {"cut inside a frame",
       scriptedHttpServer::StreamAnswer(added + bookmark.substr(0, 9), std::string(kProtobuf)),
       {"ADDED"}, true, "watch stream ended in the middle of an event"},
      {"a frame longer than a stream may bring",
       scriptedHttpServer::StreamAnswer(added + std::string("\x05\0\0\0", 4),
                                        std::string(kProtobuf)),
       {"ADDED"}, true, "more than the 67108864 a stream may bring"},
      {"a broken frame",
       scriptedHttpServer::StreamAnswer(added + ProtobufWriter::Frame("\x0a\x7f"),
                                        std::string(kProtobuf)),
       {"ADDED"}, true, "a length past the end"},
      {"refused in protobuf",
       "HTTP/1.1 422 X\r\nContent-Type: application/vnd.kubernetes.protobuf\r\nContent-Length: " +
           std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal,
       {}, false, "sendInitialEvents requires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedHttpServer server([&](const std::string&, int) { return c.answer; });
    RestConfig cfg;
    cfg.host = server.url();
    ClientPtr client;
    ASSERT_FALSE(NewClient(cfg, {.requestTimeout = 5s, .connectTimeout = 5s}, &client));
    std::vector<std::string> types;
    bool protobuf = false;
    WatchOptions o;
    // Set for the JSON case too: what the server answers, not what was asked for, must decide how
    // the stream is read.
    o.protobuf = true;
    base::Error err = client->Watch(kPersistentVolumes, "", o, base::Context::Background(),
                                    [&](const WatchEvent& ev) {
                                      types.push_back(ev.type);
                                      protobuf = ev.protobuf;
                                      return true;
                                    });
    EXPECT_EQ(types, c.types);
    if (!c.types.empty()) EXPECT_EQ(protobuf, c.protobuf);
    if (*c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    // One request per case: a fault must end the watch, not make the client try again. The count
    // is asserted because heads()[0] is read next.
    ASSERT_EQ(server.heads().size(), 1u);
    // The leading line break ties the match to the start of a header line. JSON stays in the list,
    // which allows the server to answer with it.
    EXPECT_NE(server.heads()[0].find(
                  "\r\nAccept: application/vnd.kubernetes.protobuf;stream=watch, application/json"),
              std::string::npos)
        << server.heads()[0];
  }
}

}  // namespace
}  // namespace corvane::kube
