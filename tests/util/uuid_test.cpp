// Ids from pooled kernel random bytes: distinct across threads, and a forked child never
// hands out the ids its parent's pool was about to.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/uuid.hpp"

namespace {

using vorlent::util::uuid_v4;

TEST(UuidPool, IdsAreDistinctAcrossThreadsAndAForkedChildDoesNotRepeatItsParent) {
  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id[14], '4');
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        std::lock_guard lock(mutex);
        seen.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), 2000u);

  (void)uuid_v4();  // this thread's pool now holds the bytes of its next ids
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = uuid_v4();
    const bool written = ::write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  const std::string parent = uuid_v4();
  std::string from_child(36, '\0');
  std::size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = ::read(pipe_fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_EQ(got, 36u);
  EXPECT_NE(from_child, parent);
}

}  // namespace
