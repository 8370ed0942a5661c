#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "util/block_cache.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vorlent::util;

// Live blocks never overlap, whatever sizes are freed and reused in between,
// also when blocks move between threads.
TEST(BlockCache, LiveBlocksStayDistinctAcrossReuseAndThreads) {
  const std::size_t sizes[] = {1, 24, 33, 100, 1000, 1100, 4000, 8192, 8193, 100000};
  std::vector<std::pair<unsigned char*, std::size_t>> live;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      auto* p = static_cast<unsigned char*>(cached_allocate(n));
      std::memset(p, static_cast<int>(live.size() & 0xFF), n);
      live.emplace_back(p, n);
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
      for (std::size_t k = 0; k < live[i].second; ++k) ASSERT_EQ(live[i].first[k], i & 0xFF);
    }
    // Free half here and half on another thread, then allocate again.
    std::vector<std::pair<unsigned char*, std::size_t>> other(live.begin() + live.size() / 2, live.end());
    live.resize(live.size() / 2);
    std::thread([&] {
      for (auto& [p, n] : other) cached_deallocate(p, n);
    }).join();
  }
  for (auto& [p, n] : live) cached_deallocate(p, n);
  EXPECT_LE(cache_reserved_bytes(), kDefaultCacheLimit);
}

// All threads' caches together stay within the process-wide limit, and a
// release from another thread empties the caches of threads that still run;
// blocks handed out afterwards are still distinct and usable.
TEST(BlockCache, CachesAreBoundedTogetherAndReleasedFromAnyThread) {
  release_cached_blocks();
  set_cache_limit(std::size_t{2} << 20);
  constexpr int kThreads = 8;
  std::atomic<int> filled{0};
  std::atomic<bool> released{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // 8 threads x 1 MiB freed: four times what the limit lets them keep.
      std::vector<void*> blocks;
      for (int i = 0; i < 256; ++i) blocks.push_back(cached_allocate(4096));
      for (void* p : blocks) cached_deallocate(p, 4096);
      ++filled;
      while (!released.load()) std::this_thread::yield();
      if (cached_bytes() != 0) ++failures;
      std::vector<unsigned char*> again;
      for (int i = 0; i < 64; ++i) {
        auto* p = static_cast<unsigned char*>(cached_allocate(4096));
        std::memset(p, t * 64 + i, 4096);
        again.push_back(p);
      }
      for (int i = 0; i < 64; ++i) {
        if (again[i][0] != static_cast<unsigned char>(t * 64 + i) || again[i][4095] != again[i][0]) ++failures;
      }
      for (auto* p : again) cached_deallocate(p, 4096);
    });
  }
  while (filled.load() < kThreads) std::this_thread::yield();
  EXPECT_LE(cache_reserved_bytes(), std::size_t{2} << 20);
  release_cached_blocks();
  EXPECT_EQ(cache_reserved_bytes(), 0u);
  released = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  set_cache_limit(kDefaultCacheLimit);
}

TEST(Uuid, Forms) {
  const std::string a = uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');                                    // version
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);  // variant
  const std::string s = uuid_v4_simple();
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(uuid_v4_simple(), uuid_v4_simple());
}

// Ids are drawn from a block of random bytes; a forked child never makes the
// ids its parent makes next.
TEST(Uuid, ForkedChildMakesOtherIdsThanItsParent) {
  (void)uuid_v4();  // the block holds unused bytes at the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = uuid_v4();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string mine = uuid_v4();
  std::string child(36, '\0');
  std::size_t got = 0;
  // Read while the child writes, for a bounded time: a child that hangs fails the test.
  const auto end = std::chrono::steady_clock::now() + vorlent::test::program_limit();
  while (got < child.size() && std::chrono::steady_clock::now() < end) {
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  EXPECT_TRUE(vorlent::test::reap_child(pid).has_value());
  ASSERT_EQ(got, 36u);
  EXPECT_NE(child, mine);
}

}  // namespace
