#include "pkg/base/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

std::string NameOfThread(std::string_view set) {
  std::string got;
  std::thread([&] {
    SetThreadName(set);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  return got;
}

TEST(SetThreadNameTest, NamesTheCallingThreadAndCutsLongNames) {
  struct {
    const char* set;
    const char* want;
  } cases[] = {
      {"worker", "worker"},
      // The kernel refuses a name that is too long; the start of it is kept.
      {"informer-persistentvolumeclaims", "informer-persis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(NameOfThread(c.set), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
