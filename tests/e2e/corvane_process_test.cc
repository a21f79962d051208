// The child process gets the test's standard streams and nothing else of
// it: a connection that another thread of the test holds (libcurl opens its
// sockets without close-on-exec) would otherwise stay open in corvane for
// good and count as one of its connections to the server.
#include "tests/e2e/corvane_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/wait.h"
#include "tests/net/connections.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

TEST(CorvaneProcessTest, ChildGetsNoDescriptorOfTheTestButItsStandardStreams) {
  // A listener on loopback and a connection to it, neither close-on-exec.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int port = ntohs(addr.sin_port);
  ASSERT_EQ(testnet::TcpConnections(getpid(), port), 1);

  std::unique_ptr<CorvaneProcess> child;
  base::Error err = CorvaneProcess::Start({"3600"}, {}, &child, "/bin/sleep");
  ASSERT_FALSE(err) << err.message();
  const std::string proc = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(fakes::Eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::read_symlink(proc + "/exe", ec).filename() == "sleep";
      },
      10s));
  EXPECT_EQ(testnet::TcpConnections(child->pid(), port), 0);
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  close(client);
  close(listener);
}

}  // namespace
}  // namespace corvane::e2e
