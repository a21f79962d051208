/*
 * Tests glob matching, the level lookup by first matching entry, and the cache keyed by file
 * pointer. Two tables drive GlobMatch and then Level together with CachedLevel, so a cached answer
 * is held to the same expected value as a direct one. The last test offers the cache more pointers
 * than it has slots, from four threads at once, and counts wrong answers.
 */
#include "pkg/log/vmodule.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>

namespace corvane::log::internal {
namespace {

TEST(GlobMatchTest, Table) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"controller", "controller", true},
      {"controller", "controllers", false},
      {"controller", "control", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"csi_*", "csi_client", true},
      {"csi_*", "csi_", true},
      {"csi_*", "csi", false},
      {"*_client", "csi_client", true},
      {"*_client", "csi_client_test", false},
      {"*client*", "csi_client_test", true},
      {"c*t", "client_test", true},
      {"c*t", "client_tests", false},
      {"a*b*c", "axxbyybzzc", true},
      {"a*b*c", "axxbyyczzb", false},
      {"**", "x", true},
      {"syn?", "sync", true},
      {"syn?", "syn", false},
      {"syn?", "syncs", false},
      {"?", "\xc3\xa9", true},       // one character of two bytes
      {"??", "\xc3\xa9", false},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},         // "." is not special
      {"[ab]", "a", false},          // nor are brackets
      {"[ab]", "[ab]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want);
  }
}

TEST(VModuleTest, LevelOfFirstMatchingPatternOnBaseNameWithoutExtension) {
  // Entry order decides: "sync" stands before "s*", so sync.cc matches both patterns but gets 6,
  // while status.cc fails the first and gets 3.
  VModule vm({{"sync", 6}, {"s*", 3}, {"csi_?lient", 5}, {"modify.pb", 2}});
  struct {
    const char* path;
    int32_t want;
  } cases[] = {
      {"/src/pkg/controller/sync.cc", 6},
      {"sync.h", 6},
      {"/src/pkg/controller/status.cc", 3},
      {"/src/pkg/client/csi_client.cc", 5},
      {"/src/pkg/rpc/modify.pb.cc", 2},
      {"/src/pkg/controller/controller.cc", 0},
      {"/src/pkg/sync/other.cc", 0},  // directories do not count
      {"sync.cc.orig", 3},            // only the last extension is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vm.Level(c.path), c.want);
    // The first cached lookup of a pointer computes the level and stores it in a slot; the repeat
    // below reads it back.
    EXPECT_EQ(vm.CachedLevel(c.path), c.want);
    EXPECT_EQ(vm.CachedLevel(c.path), c.want) << "from the cache";
  }
}

TEST(VModuleTest, CacheStaysCorrectUnderManyFilesAndThreads) {
  VModule vm({{"hot*", 4}});
  // More distinct file pointers than the cache holds, so that some lookups
  // go uncached; every answer must still be right.
  std::deque<std::string> files;
  // The cache is keyed by address, not by text, so the strings must stay in place while `vm` is in
  // use: the deque is complete before the threads start and does not change afterwards.
  for (int i = 0; i < 6000; ++i) {
    files.push_back((i % 3 == 0 ? "/x/hot" : "/x/cold") + std::to_string(i) + ".cc");
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // The ranges overlap almost entirely, so the threads compete for the same slots; later
        // rounds meet keys claimed earlier.
        for (size_t i = t; i < files.size(); i += 1) {
          int32_t want = i % 3 == 0 ? 4 : 0;
          if (vm.CachedLevel(files[i].c_str()) != want) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvane::log::internal
