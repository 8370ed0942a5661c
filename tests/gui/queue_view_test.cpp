// The window's view of a queue: read again only when the file changed.
#include <gtest/gtest.h>

#include "gui/queue_view.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using namespace vorlent::gui;

TEST(WindowQueueView, ReadsAgainOnlyWhenTheFileChanged) {
  TempDir dir;
  QueueWatch watch(dir.path(), "ep-1");
  auto first = watch.refresh();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->total, std::optional<std::size_t>(0));
  EXPECT_FALSE(watch.refresh().has_value());  // still no file

  auto q = queue::OfflineQueue::in_folder(dir.path(), "ep-1");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|1\rPID|1", "hl7", "r", "s", std::nullopt)).has_value());
  auto second = watch.refresh();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->total, std::optional<std::size_t>(1));
  EXPECT_EQ(second->rows, (std::vector<QueueRow>{{"hl7", "MSH|1 PID|1", ""}}));
  EXPECT_FALSE(watch.refresh().has_value());

  ASSERT_TRUE(q->clear().has_value());
  auto cleared = watch.refresh();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->total, std::optional<std::size_t>(0));

  // A newly watched queue shows its first rows before it is counted.
  ASSERT_TRUE(q->enqueue(queue::QueuedMessage::now("ep-1", "MSH|2", "hl7", "r", "s", std::nullopt)).has_value());
  QueueWatch fresh(dir.path(), "ep-1");
  auto rows_first = fresh.refresh();
  ASSERT_TRUE(rows_first.has_value());
  EXPECT_FALSE(rows_first->total.has_value());
  EXPECT_EQ(rows_first->rows.size(), 1u);
  EXPECT_EQ(fresh.refresh()->total, std::optional<std::size_t>(1));
  EXPECT_FALSE(fresh.refresh().has_value());

  // An id that cannot name a queue file shows an empty queue.
  QueueWatch bad(dir.path(), "../x");
  EXPECT_EQ(bad.refresh()->total, std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace vorlent::test
