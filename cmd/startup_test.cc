/*
 * Runs ReadIdentity against a fake platform, once with both facts present and then with each one
 * missing, checking the fatal line and exit status.
 */
#include "cmd/startup.h"

#include <map>

#include <gtest/gtest.h>

#include "tests/fakes/fake_platform.h"

namespace corvane::cmd {
namespace {

using fakes::FakePlatform;

TEST(StartupTest, ReadsHostnameAndNamespace) {
  FakePlatform platform;
  platform.env["POD_NAMESPACE"] = "kube-system";
  Identity id = ReadIdentity(platform);
  // node-1 is the fake's own host name, since the test sets none.
  EXPECT_EQ(id.leaseIdentity, "node-1");
  EXPECT_EQ(id.podNamespace, "kube-system");
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, MissingFactsAreFatal) {
  struct {
    const char* name;
    bool hostname_fails;
    const char* ns;  // null: unset
    const char* line;
  } cases[] = {
      {"no namespace", false, nullptr, R"(\] POD_NAMESPACE environment variable is not set)"},
      {"empty namespace", false, "", R"(\] POD_NAMESPACE environment variable is not set)"},
      {"no host name", true, "ns",
       R"(\] "Failed to get hostname for lease identity" err="gethostname: no name")"},
      // The host name is checked first.
      {"neither", true, nullptr, R"(\] "Failed to get hostname for lease identity")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    if (c.hostname_fails) platform.hostname_error = base::Error::New("gethostname: no name");
    if (c.ns) platform.env["POD_NAMESPACE"] = c.ns;
    // EXPECT_EXIT runs the call in a child process, so the fatal exit does not end the loop. The
    // pattern wants a line that starts with F and four digits, with the case's text after the
    // closing bracket of the header.
    EXPECT_EXIT(ReadIdentity(platform), ::testing::ExitedWithCode(255),
                std::string("(^|\n)F[0-9]{4} [^\n]*") + c.line);
  }
}

}  // namespace
}  // namespace corvane::cmd
