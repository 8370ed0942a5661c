#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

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
  EXPECT_LE(cached_bytes(), std::size_t{16} << 20);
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

}  // namespace
