// Wire-format checks of the driver schemas: what goes on the wire, what a
// receiver accepts, and the method paths that logs and metrics record.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/rpc/csi_identity.grpc.pb.h"
#include "pkg/rpc/modify.grpc.pb.h"
#include "pkg/rpc/modify_accessors.h"

namespace corvane::rpc {
namespace {

using google::protobuf::internal::WireFormatLite;

// The top-level field numbers of an encoded message, in wire order.
std::vector<int> WireFields(const std::string& bytes) {
  google::protobuf::io::ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&in);
  std::vector<int> fields;
  // ReadTag returns 0 at the end of the input, which ends the loop. A tag holds the field number
  // above three bits of wire type, so byte 0x0A is field 1 with a length-delimited value.
  while (uint32_t tag = coded.ReadTag()) {
    fields.push_back(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    // The value must be skipped to reach the next tag. Malformed data stops the walk and leaves
    // the fields seen so far, which then fail the comparison in the test.
    if (!WireFormatLite::SkipField(&coded, tag)) break;
  }
  return fields;
}

// A map is encoded as one record per entry, so two parameters give field 2 twice: {1, 2, 2}. An
// empty name or map takes no bytes at all, and the empty request encodes to nothing.
TEST(ModifySchemaTest, RequestWireFields) {
  struct {
    const char* label;
    std::string name;
    std::map<std::string, std::string> params, context;
    std::vector<int> fields;
  } cases[] = {
      {"handle and parameters, empty context",
       "vol-1",
       {{"iops", "4000"}, {"tp", "1"}},
       {},
       {1, 2, 2}},
      {"empty name is not written", "", {{"iops", "4000"}}, {}, {2}},
      {"context is written when given", "vol-1", {}, {{"k", "v"}}, {1, 3}},
      {"empty request", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    modify::v1::ModifyVolumePropertiesRequest req;
    req.set_name(c.name);
    req.mutable_parameters()->insert(c.params.begin(), c.params.end());
    req.mutable_context()->insert(c.context.begin(), c.context.end());
    std::string bytes;
    ASSERT_TRUE(req.SerializeToString(&bytes));
    EXPECT_EQ(WireFields(bytes), c.fields);

    modify::v1::ModifyVolumePropertiesRequest back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.name(), c.name);
    // Protobuf maps iterate in no fixed order, so the entries are copied into a sorted map before
    // the comparison.
    std::map<std::string, std::string> params(back.parameters().begin(), back.parameters().end());
    EXPECT_EQ(params, c.params);
  }
}

TEST(ModifySchemaTest, EmptyMessagesAndUnknownFields) {
  EXPECT_EQ(modify::v1::GetCSIDriverModificationCapabilityRequest().ByteSizeLong(), 0u);

  // A response from a driver built against a larger schema: fields 1 (varint)
  // and 7 (string) are unknown here, and the message still parses.
  std::string bytes;
  {
    // The inner scope matters: the coded stream flushes its buffer into `bytes` when it is
    // destroyed, so parsing must wait until the block has closed.
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    WireFormatLite::WriteInt32(1, 42, &coded);
    WireFormatLite::WriteString(7, "extra", &coded);
  }
  modify::v1::ModifyVolumePropertiesResponse resp;
  EXPECT_TRUE(resp.ParseFromString(bytes));
  csi::v1::ProbeResponse probe;
  // The three bytes are a tag for field 2 with a length-delimited value, the length 1 and the text
  // "x". The parse succeeds and `ready` stays unset.
  EXPECT_TRUE(probe.ParseFromString(std::string("\x12\x01x", 3)));
  EXPECT_FALSE(probe.has_ready());
}

TEST(ModifySchemaTest, MethodPathsAndSecretOption) {
  const auto* modify =
      ModifyVolumePropertiesRequest::descriptor()->file()->FindServiceByName("Modify");
  const auto* identity = csi::v1::ProbeRequest::descriptor()->file()->FindServiceByName("Identity");
  struct {
    const google::protobuf::ServiceDescriptor* service;
    // Methods are looked up by their position in the service, so reordering them in the schema
    // breaks these rows even though the paths stay valid.
    int index;
    const char* path;
  } cases[] = {
      {modify, 0, "/modify.v1.Modify/GetCSIDriverModificationCapability"},
      {modify, 1, "/modify.v1.Modify/ModifyVolumeProperties"},
      {identity, 0, "/csi.v1.Identity/GetPluginInfo"},
      {identity, 1, "/csi.v1.Identity/Probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // FindServiceByName gives null for an unknown name, and the next line would dereference it.
    ASSERT_NE(c.service, nullptr);
    const auto* m = c.service->method(c.index);
    EXPECT_EQ("/" + c.service->full_name() + "/" + m->name(), c.path);
    // Both streaming flags are false for a unary call, which is what each of these methods must
    // remain.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
  EXPECT_EQ(csi::v1::csi_secret.number(), 1059);
}

// A null request must read as empty defaults, while a real one must yield its own values, so both
// branches of the accessors are covered.
TEST(ModifySchemaTest, AccessorsOfAbsentRequest) {
  EXPECT_EQ(GetName(nullptr), "");
  EXPECT_TRUE(GetParameters(nullptr).empty());
  EXPECT_TRUE(GetContext(nullptr).empty());
  ModifyVolumePropertiesRequest req;
  req.set_name("vol");
  (*req.mutable_parameters())["a"] = "b";
  EXPECT_EQ(GetName(&req), "vol");
  EXPECT_EQ(GetParameters(&req).at("a"), "b");
}

}  // namespace
}  // namespace corvane::rpc
