// Volumes and claims read from protobuf: the streams kube-apiserver wrote of
// the same objects in both encodings (testdata: a streamed listing of
// volumes with every in-tree source the translation reads, of claims, each
// once in protobuf and once in JSON) read as the same objects; broken bytes
// are errors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/kubeapi/wire.h"
#include "pkg/kubeobjects/objects.h"
#include "tests/fakes/protobuf_writer.h"
#include "tests/fakes/read_form_view.h"

namespace corvane::kube {
namespace {

using fakes::ProtobufWriter;
using nlohmann::json;

// Both encodings are decoded with these same options, so a difference between two decoded objects
// can only come from the decoding. The prefix matches the annotation the UTF-8 test below expects
// to keep.
const DecodeOptions kRead{.readForm = true, .annotationPrefix = "disk.csi.example/"};

// CORVANE_SOURCE_DIR must be set to the root of the source tree. A file that cannot be opened
// gives an empty string here, which Events reports as a failure.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/pkg/kubeobjects/testdata/" +
                   name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The events of a captured stream, in protobuf or in JSON.
std::vector<WatchEvent> Events(const std::string& name) {
  const std::string bytes = ReadTestdata(name);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_FALSE(bytes.empty()) << name;
  std::vector<WatchEvent> out;
  if (name.ends_with(".pb")) {
    WatchFrameSplitter splitter(1 << 20);
    bool stopped;
    base::Error err = splitter.Feed(bytes,
                                    [&](std::string_view frame) {
                                      WatchEvent ev;
                                      EXPECT_FALSE(ParseWatchFrame(frame, &ev));
                                      out.push_back(ev);
                                      return true;
                                    },
                                    &stopped);
    EXPECT_FALSE(err) << err.message();
    // Nothing may be left over after the last frame; a capture cut off in the middle of one would
    // otherwise pass as a shorter stream.
    EXPECT_FALSE(splitter.Partial());
    return out;
  }
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    WatchEvent ev;
    bool skip;
    EXPECT_FALSE(ParseWatchLine(line, &ev, &skip));
    if (!skip) out.push_back(ev);
  }
  return out;
}

// Decodes the JSON stream first into a map keyed by object name, then looks up each protobuf
// object in it and compares the two views. The kind is the stem of both testdata file names.
template <typename T>
void ExpectSameObjects(const std::string& kind, size_t objects) {
  SCOPED_TRACE(kind);
  std::map<std::string, json> fromJson;
  std::string jsonBookmarkVersion;
  for (const WatchEvent& ev : Events(kind + ".watch.json")) {
    if (ev.type == "BOOKMARK") {
      jsonBookmarkVersion = json::parse(ev.object)["metadata"]["resourceVersion"];
      continue;
    }
    std::shared_ptr<T> obj;
    ASSERT_FALSE(T::FromJson(ev.object, kRead, &obj));
    fromJson[std::string(obj->Name())] = fakes::ReadFormView(*obj);
  }
  // Names are the map's keys, so two JSON objects of the same name would collapse into one entry
  // and miss the expected count.
  ASSERT_EQ(fromJson.size(), objects);
  size_t read = 0;
  bool bookmark = false;
  for (const WatchEvent& ev : Events(kind + ".watch.pb")) {
    ASSERT_TRUE(ev.protobuf);
    if (ev.type == "BOOKMARK") {
      // A bookmark's object is one of the kind with only its metadata.
      std::string rv;
      std::optional<std::string> end;
      // A bookmark has no name, which FromProtobuf refuses, so its version and the annotation that
      // ends the initial listing are read by this narrower function.
      ASSERT_FALSE(ReadProtobufVersion(ev.object, "k8s.io/initial-events-end", &rv, &end));
      EXPECT_EQ(rv, jsonBookmarkVersion);
      EXPECT_EQ(end, "true");
      bookmark = true;
      continue;
    }
    std::shared_ptr<T> obj;
    base::Error err = T::FromProtobuf(ev.object, kRead, &obj);
    ASSERT_FALSE(err) << err.message();
    SCOPED_TRACE(std::string(obj->Name()));
    // Checked before the lookup because operator[] would insert a null value for a name the JSON
    // stream lacked.
    ASSERT_EQ(fromJson.count(std::string(obj->Name())), 1u);
    EXPECT_EQ(fakes::ReadFormView(*obj), fromJson[std::string(obj->Name())]);
    ++read;
  }
  EXPECT_EQ(read, objects);
  EXPECT_TRUE(bookmark);
}

TEST(ProtobufObjectsTest, ServerStreamsReadAsTheirJson) {
  ExpectSameObjects<PersistentVolume>("persistentvolumes", 11);
  ExpectSameObjects<PersistentVolumeClaim>("persistentvolumeclaims", 2);
}

TEST(ProtobufObjectsTest, BrokenObjectsAreErrors) {
  auto meta = [](std::string_view name) { return ProtobufWriter().Bytes(1, name).Bytes(6, "5"); };
  // Field 1 is the metadata and field 2 the spec. Claims number them the same way, so the last
  // check of this test reuses the helper for one.
  auto volume = [](const ProtobufWriter& metadata, const ProtobufWriter& spec) {
    return ProtobufWriter().Message(1, metadata).Message(2, spec).str();
  };
  const ProtobufWriter csi =
      ProtobufWriter().Message(2, ProtobufWriter().Message(22, ProtobufWriter().Bytes(1, "d")));
  // Each case breaks one place in an otherwise plain object. The truncated one keeps 5 bytes: the
  // metadata announces 9 bytes, of which 3 are left. The broken annotation entry announces 5 bytes
  // and holds 2; its literal is split so that "ab" is not taken into the hex escape.
  struct {
    const char* name;
    std::string bytes;
    const char* error;  // part of the message
  } cases[] = {
      {"no name", volume(meta(""), csi), "object has no metadata.name"},
      {"a truncated object", volume(meta("pv-1"), csi).substr(0, 5), "a length past the end"},
      {"a name of the wrong wire type",
       ProtobufWriter().Message(1, ProtobufWriter().Number(1, 3)).str(),
       "metadata: field 1 has wire type 0, not 2"},
      {"an annotation that is no map entry",
       volume(meta("pv-1").Bytes(12, "\x0a\x05" "ab"), csi),
       "metadata.annotations: field 1: a length past the end"},
      {"a CSI driver of the wrong wire type",
       volume(meta("pv-1"), ProtobufWriter().Message(
                                2, ProtobufWriter().Message(22, ProtobufWriter().Number(1, 1)))),
       "spec.csi: field 1 has wire type 0"},
      {"a broken in-tree source",
       volume(meta("pv-1"), ProtobufWriter().Message(
                                2, ProtobufWriter().Message(1, ProtobufWriter().Number(1, 1)))),
       "spec.gcePersistentDisk: field 1 has wire type 0"},
      {"a group", volume(meta("pv-1"), csi) + ProtobufWriter().Tag(9, 3).str(), "group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<PersistentVolume> pv;
    base::Error err = PersistentVolume::FromProtobuf(c.bytes, kRead, &pv);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    // rfind from position 0 can match only at the start, so the kind has to lead the message.
    EXPECT_EQ(err.message().rfind("cannot decode PersistentVolume: ", 0), 0u) << err.message();
  }
  // The whole form keeps what protobuf would need converting to JSON.
  std::shared_ptr<PersistentVolumeClaim> pvc;
  // Default options ask for the whole form, so even this well-formed claim is refused.
  EXPECT_TRUE(PersistentVolumeClaim::FromProtobuf(volume(meta("c"), {}), {}, &pvc));
}

// Protobuf may carry bytes that are no UTF-8, which the server's JSON of the
// same object holds as U+FFFD, one for each such byte.
TEST(ProtobufObjectsTest, MalformedUtf8ReadsAsInTheServersJson) {
  ProtobufWriter meta;
  // The lone \xa4 gives one U+FFFD. \xe2\x80 starts a three-byte character that x cuts short, and
  // gives two, one for each byte rather than one for the sequence. \xc3\xa9 is valid and stays as
  // é.
  meta.Bytes(1, "c\xa4").Bytes(3, "ns").Entry(12, "disk.csi.example/iops", "1\xe2\x80x\xc3\xa9");
  const std::string claim = ProtobufWriter().Message(1, meta).str();
  std::shared_ptr<PersistentVolumeClaim> pvc;
  ASSERT_FALSE(PersistentVolumeClaim::FromProtobuf(claim, kRead, &pvc));
  EXPECT_EQ(pvc->Name(), "c\ufffd");
  EXPECT_EQ(pvc->Annotations().at("disk.csi.example/iops"), "1\ufffd\ufffdx\u00e9");
  std::shared_ptr<PersistentVolumeClaim> fromJson;
  ASSERT_FALSE(PersistentVolumeClaim::FromJson(
      R"({"metadata":{"name":"c\ufffd","namespace":"ns",)"
      R"("annotations":{"disk.csi.example/iops":"1\ufffd\ufffdx\u00e9"}}})",
      kRead, &fromJson));
  EXPECT_EQ(pvc->ToJson(), fromJson->ToJson());
}

}  // namespace
}  // namespace corvane::kube
