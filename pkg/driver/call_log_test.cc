// The call log's rendering of messages: field names, sorted keys, secrets.
#include "pkg/driver/call_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pkg/driver/testdata/call_log_test.pb.h"
#include "pkg/rpc/csi_identity.pb.h"
#include "pkg/rpc/modify.pb.h"

namespace corvane::driver {
namespace {

// Compares the whole text of each case, so key order, spacing and left-out fields all count, not
// just the values.
TEST(CallLogTest, RenderMessage) {
  using corvane::test::Secretive;
  struct {
    const char* label;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* want;
  } cases[] = {
      {"modify request: empty context not shown, keys sorted",
       [] {
         auto m = std::make_unique<modify::v1::ModifyVolumePropertiesRequest>();
         // The context is left unset and so must be absent. The parameters go in as tp, iops and
         // must come out as iops, tp.
         m->set_name("vol-1");
         (*m->mutable_parameters())["tp"] = "125";
         (*m->mutable_parameters())["iops"] = "4000";
         return m;
       },
       R"({"name":"vol-1","parameters":{"iops":"4000","tp":"125"}})"},
      {"empty message",
       [] { return std::make_unique<modify::v1::ModifyVolumePropertiesResponse>(); }, "{}"},
      {"wrapper set to its default",
       [] {
         auto m = std::make_unique<csi::v1::ProbeResponse>();
         // Setting the wrapper makes the field present even for false, but the inner false is a
         // default and so is not listed, which leaves an empty object.
         m->mutable_ready()->set_value(false);
         return m;
       },
       R"({"ready":{}})"},
      {"field names, not JSON names",
       [] {
         auto m = std::make_unique<csi::v1::GetPluginInfoResponse>();
         m->set_name("disk.csi.example");
         m->set_vendor_version("v1");
         return m;
       },
       R"({"name":"disk.csi.example","vendor_version":"v1"})"},
      {"secrets at every depth, other kinds of values",
       [] {
         auto m = std::make_unique<Secretive>();
         m->set_name("n");
         (*m->mutable_secrets())["token"] = "hunter2";
         m->mutable_credentials()->set_user("u");
         m->mutable_credentials()->set_password("p1");
         // The passwords p1, p2 and p3 sit in a plain message, a list and a map, so the three ways
         // down into a nested message are covered.
         m->add_more()->set_password("p2");
         (*m->mutable_by_id())[7].set_password("p3");
         m->set_mode(corvane::test::MODE_FAST);
         m->add_modes(corvane::test::MODE_FAST);
         // 42 has no name in the enum, so it must appear as a bare number beside MODE_FAST.
         m->add_modes(static_cast<corvane::test::Mode>(42));
         m->set_blob("\x01\x02\xff");
         m->set_ratio(0.5);
         // 2 to the power 40 does not fit in 32 bits; it must be written as a number, not as a
         // quoted text.
         m->set_big(int64_t{1} << 40);
         // Added out of order on purpose: only object keys are sorted, while a list keeps its own
         // order.
         m->add_tags("b");
         m->add_tags("a");
         return m;
       },
       R"({"big":1099511627776,"blob":"AQL/","by_id":{"7":{"password":"***stripped***"}},)"
       R"("credentials":{"password":"***stripped***","user":"u"},"mode":"MODE_FAST",)"
       R"("modes":["MODE_FAST",42],"more":[{"password":"***stripped***"}],"name":"n",)"
       R"("ratio":0.5,"secrets":"***stripped***","tags":["b","a"]})"},
      {"encoding failure gives a marker",
       [] {
         auto m = std::make_unique<Secretive>();
         m->set_ratio(std::nan(""));
         return m;
       },
       "<<corvane.test.Secretive: unsupported value: NaN>>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto msg = c.make();
    EXPECT_EQ(renderMessageText(*msg), c.want);
    // The kind is JSON even in the failure case, because the marker is wrapped as a JSON string.
    EXPECT_EQ(log::Value(renderMessage(*msg)).kind(), log::Value::Kind::kJson);
  }
}

}  // namespace
}  // namespace corvane::driver
