#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "support/co_run.hpp"
#include "ws/harness.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::bidi::BidiHub;
using vorlent::bidi::BidiService;
using vorlent::bidi::MessageRecord;
using vorlent::bidi::OrchestrationStatus;
using vorlent::bidi::WaitOutcome;
using vorlent::test::co_run;

// The record's wait, bounded so a test can see that it did not end.
std::optional<WaitOutcome> wait_briefly(MessageRecord& record,
                                        std::chrono::milliseconds limit = 100ms) {
  return co_run([&]() -> boost::asio::awaitable<std::optional<WaitOutcome>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto waiting = record.wait();
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto raced = std::move(waiting) || std::move(expiry);
    auto outcome = co_await std::move(raced);
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    co_return std::nullopt;
  }());
}

vorlent::bidi::BidiResponse next_answer(BidiService& service) {
  return co_run(vorlent::bidi::await_bidi_response(service));
}

OrchestrationStatus status(bool finalised, bool failed, bool disconnected) {
  return OrchestrationStatus{{}, finalised, failed, disconnected};
}

TEST(BidiHub, AnswerAfterRegistrationIsQueuedThenFlagged) {
  auto hub = BidiHub::make();
  BidiService service{"r1", std::nullopt, std::nullopt, 1s, hub->pre_register_service("r1")};
  auto record = MessageRecord::make("m1", "r1", "s1", true);
  hub->register_record("r1", record);

  hub->dispatch_bidirectional_response("r1", R"({"request_id":"r1","message":["x"],"action_run_id":"a9"})");

  EXPECT_EQ(wait_briefly(*record), WaitOutcome::BidirectionalResponse);
  auto answer = next_answer(service);
  ASSERT_EQ(answer.message.size(), 1u);
  EXPECT_EQ(answer.message[0].as_string(), "x");
  EXPECT_EQ(service.action_run_id, "a9");
  // The arrival note was consumed: nothing else decides the wait.
  EXPECT_EQ(wait_briefly(*record), std::nullopt);
}

TEST(BidiHub, AnswerBeforeRegistrationStaysQueuedWithoutFlag) {
  auto hub = BidiHub::make();
  BidiService service{"r1", std::nullopt, std::nullopt, 1s, hub->pre_register_service("r1")};
  hub->dispatch_bidirectional_response("r1", R"({"message":["early"]})");

  auto record = MessageRecord::make("m1", "r1", "s1", true);
  hub->register_record("r1", record);
  EXPECT_EQ(wait_briefly(*record), std::nullopt);

  // A later status wakes the loop, which then finds the answer in its queue.
  hub->dispatch_orchestration_status("m1", status(true, false, false));
  EXPECT_EQ(wait_briefly(*record), WaitOutcome::AllOrchestrationRunsFinalised);
  EXPECT_EQ(next_answer(service).message.at(0).as_string(), "early");
}

TEST(BidiHub, AnswerWithRecordButNoServiceStillFlagsTheRecord) {
  auto hub = BidiHub::make();
  auto record = MessageRecord::make("m1", "r1", "s1", true);
  hub->register_record("r1", record);
  hub->dispatch_bidirectional_response("r1", "{}");
  EXPECT_EQ(wait_briefly(*record), WaitOutcome::BidirectionalResponse);
}

TEST(MessageRecordWait, OutcomesFollowTheirPriority) {
  struct Case {
    const char* name;
    std::optional<OrchestrationStatus> status;
    bool response;
    std::optional<WaitOutcome> first;
    std::optional<WaitOutcome> second;
  };
  const Case cases[] = {
      {"nothing yet", std::nullopt, false, std::nullopt, std::nullopt},
      {"status that decides nothing", status(false, false, false), false, std::nullopt, std::nullopt},
      {"disconnected beats a response", status(true, true, true), true, WaitOutcome::Disconnected,
       WaitOutcome::Disconnected},
      {"response, then finalised", status(true, false, false), true,
       WaitOutcome::BidirectionalResponse, WaitOutcome::AllOrchestrationRunsFinalised},
      {"failed beats finalised", status(true, true, false), false,
       WaitOutcome::AnyFailedWithBidirectional, WaitOutcome::AnyFailedWithBidirectional},
  };
  for (const auto& c : cases) {
    auto record = MessageRecord::make("m", "r", "s", true);
    if (c.status) record->update_orchestration_status(*c.status);
    if (c.response) record->notify_bidirectional_response();
    EXPECT_EQ(wait_briefly(*record), c.first) << c.name;
    EXPECT_EQ(wait_briefly(*record), c.second) << c.name;
  }
  EXPECT_EQ(WaitOutcome::Failed, WaitOutcome::AnyFailedWithBidirectional);
  EXPECT_EQ(WaitOutcome::Finalised, WaitOutcome::AllOrchestrationRunsFinalised);
}

TEST(MessageRecordWait, WakesWhenAnotherThreadDelivers) {
  auto hub = BidiHub::make();
  auto record = MessageRecord::make("m1", "r1", "s1", true);
  hub->register_record("r1", record);
  EXPECT_FALSE(record->all_orchestration_runs_finalised());
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    hub->dispatch_orchestration_status("m1", status(false, false, false));
    std::this_thread::sleep_for(20ms);
    hub->dispatch_orchestration_status("m1", status(false, true, false));
  });
  EXPECT_EQ(wait_briefly(*record, 5000ms), WaitOutcome::AnyFailedWithBidirectional);
  reader.join();
  EXPECT_TRUE(record->any_failed_with_bidirectional());
  EXPECT_FALSE(record->disconnected());
}

TEST(BidiHub, AsyncAnswersGoOnlyToTheRegisteredConsumer) {
  auto hub = BidiHub::make();
  auto consumer = hub->register_async_consumer("session-1");
  auto service = hub->pre_register_service("r1");
  auto record = MessageRecord::make("m1", "r1", "session-1", true);
  hub->register_record("r1", record);
  hub->register_async_request("r1", "session-1");

  hub->dispatch_bidirectional_response("r1", R"({"async":true,"n":1})");
  hub->dispatch_bidirectional_response("r1", R"({"async":true,"n":2})");
  EXPECT_EQ(consumer.try_recv(), R"({"async":true,"n":1})");
  EXPECT_EQ(consumer.try_recv(), R"({"async":true,"n":2})");  // the mapping stays
  EXPECT_EQ(service.try_recv(), std::nullopt);
  EXPECT_EQ(wait_briefly(*record), std::nullopt);

  // Only the literal true is asynchronous.
  for (const char* text : {R"({"async":"true"})", R"({"async":1})", "not json"}) {
    hub->dispatch_bidirectional_response("r1", text);
    EXPECT_EQ(service.try_recv(), text);
    EXPECT_EQ(consumer.try_recv(), std::nullopt);
    EXPECT_EQ(wait_briefly(*record), WaitOutcome::BidirectionalResponse) << text;
  }

  hub->deregister_async_consumer("session-1");
  hub->register_async_consumer("session-1");  // same consumer id, but the request was forgotten
  hub->dispatch_bidirectional_response("r1", R"({"async":true})");
  EXPECT_EQ(service.try_recv(), std::nullopt);

  // An answer nobody takes is dropped, and the log says so.
  vorlent::testing::LogCapture log;
  hub->register_async_request("r2", "nobody");
  hub->push_async_response("r2", "dropped");
  hub->push_async_response("r3", "dropped");
  EXPECT_TRUE(log.contains("request_id=r2 takes no asynchronous answers any more; the answer is dropped"));
  EXPECT_TRUE(log.contains("no connection waits for an asynchronous answer to request_id=r3; the answer is dropped"));

  // A request that takes one answer (its exchange's turn passed): a copy after it is dropped,
  // waiting answer or not.
  auto late = hub->register_async_consumer("session-2");
  hub->register_async_request("r4", "session-2", true);
  hub->dispatch_bidirectional_response("r4", R"({"n":1})");
  hub->dispatch_bidirectional_response("r4", R"({"async":true,"n":2})");
  EXPECT_EQ(late.try_recv(), R"({"n":1})");
  EXPECT_EQ(late.try_recv(), std::nullopt);
  EXPECT_FALSE(hub->waits_asynchronously("r4"));
  EXPECT_TRUE(log.contains("no connection waits for an asynchronous answer to request_id=r4; the answer is dropped"));
}

TEST(BidiHub, ReRegistrationAndDeregistrationCloseTheAnswerQueue) {
  auto hub = BidiHub::make();
  BidiService first{"r1", std::nullopt, std::nullopt, 10s, hub->pre_register_service("r1")};
  BidiService second{"r1", std::nullopt, std::nullopt, 10s, hub->pre_register_service("r1")};

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(next_answer(first).message.at(0).at("error"), "bidirectional channel closed");

  hub->deregister("r1");
  EXPECT_FALSE(hub->has_service("r1"));
  EXPECT_EQ(next_answer(second).message.at(0).at("error"), "bidirectional channel closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // at once, not after the limit
}

TEST(BidiHub, RecordIndexAndDeregistration) {
  auto hub = BidiHub::make();

  // Registered under another request id than its own: reachable through both,
  // and both index entries go with the deregistration.
  auto record = MessageRecord::make("m1", "own", "s", true);
  hub->register_record("given", record);
  EXPECT_EQ(hub->record_for_request("given"), record);
  EXPECT_EQ(hub->record_for_request("own"), record);
  hub->deregister("given");
  EXPECT_EQ(hub->record_for_request("own"), nullptr);
  EXPECT_EQ(hub->record_count(), 0u);

  // An empty request id makes no index entry under it.
  auto unindexed = MessageRecord::make("m2", "", "s", true);
  hub->register_record("", unindexed);
  EXPECT_EQ(hub->record_for_request(""), nullptr);
  EXPECT_EQ(hub->record_count(), 1u);

  // Records with an empty message id share one key, each exchange keeping its own.
  auto earlier = MessageRecord::make("", "a", "s", true);
  hub->register_record("a", earlier);
  auto later = MessageRecord::make("", "b", "s", true);
  hub->register_record("b", later);
  EXPECT_EQ(hub->record_for_request("a"), earlier);
  EXPECT_EQ(hub->record_for_request("b"), later);

  hub->deregister("unknown");  // changes nothing
  EXPECT_EQ(hub->record_count(), 3u);
}

// Two exchanges whose messages the cloud confirmed under one message id (a cloud that collapses
// identical messages): neither record takes the other's place. Each answer wakes its own
// exchange, a status reaches both, and one exchange's end leaves the other registered, even
// when the cloud named the first exchange's request id in the second's confirmation.
TEST(BidiHub, ExchangesSharingAMessageIdKeepTheirOwnRecords) {
  vorlent::testing::LogCapture log;
  auto hub = BidiHub::make();
  BidiService first_service{"r1", std::nullopt, std::nullopt, 1s, hub->pre_register_service("r1")};
  BidiService second_service{"r2", std::nullopt, std::nullopt, 1s, hub->pre_register_service("r2")};
  auto first = MessageRecord::make("m1", "r1", "s1", true);
  auto second = MessageRecord::make("m1", "r1", "s1", true);  // the first's request id again
  hub->register_record("r1", first);
  hub->register_record("r2", second);
  EXPECT_TRUE(log.contains("message_id=m1"));
  EXPECT_EQ(hub->record_for_request("r1"), first);
  EXPECT_EQ(hub->record_for_request("r2"), second);
  EXPECT_EQ(hub->record_count(), 2u);

  hub->dispatch_bidirectional_response("r2", R"({"request_id":"r2","message":["two"]})");
  EXPECT_EQ(wait_briefly(*second), WaitOutcome::BidirectionalResponse);
  EXPECT_EQ(wait_briefly(*first), std::nullopt);
  EXPECT_EQ(next_answer(second_service).message.at(0).as_string(), "two");

  hub->dispatch_orchestration_status("m1", status(false, true, false));
  EXPECT_EQ(wait_briefly(*first), WaitOutcome::Failed);
  EXPECT_EQ(wait_briefly(*second), WaitOutcome::Failed);

  // The second exchange ends first: the first's record and answer queue stay.
  hub->deregister("r2");
  EXPECT_EQ(hub->record_for_request("r1"), first);
  EXPECT_TRUE(hub->has_service("r1"));
  hub->dispatch_bidirectional_response("r1", R"({"request_id":"r1","message":["one"]})");
  EXPECT_EQ(next_answer(first_service).message.at(0).as_string(), "one");
  hub->deregister("r1");
  EXPECT_EQ(hub->record_count(), 0u);
}

// An answer that no exchange and no connection waits for is dropped, and the log names its
// request id.
TEST(BidiHub, AnAnswerNobodyWaitsForIsLoggedAsDropped) {
  vorlent::testing::LogCapture log;
  auto hub = BidiHub::make();
  hub->dispatch_bidirectional_response("r-gone", R"({"request_id":"r-gone","message":["x"]})");
  const std::string text = log.text();
  const auto line = text.find("request_id=r-gone");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.substr(line, text.find('\n', line) - line).find("dropped"), std::string::npos) << text;
}

// A status that comes before its record is registered (the cloud reported an exchange's
// progress while an earlier exchange ran) is handed to the record when it comes: the latest
// one. Those never claimed are kept up to a bound, and each dropped is logged.
TEST(BidiHub, AStatusBeforeItsRecordIsHandedToItOnRegistration) {
  vorlent::testing::LogCapture log;
  auto hub = BidiHub::make();
  auto record = MessageRecord::make("m1", "r1", "s1", true);
  hub->register_record("r1", record);
  hub->dispatch_orchestration_status("other", status(true, true, true));
  EXPECT_FALSE(record->status().has_value());
  OrchestrationStatus with_runs{{"run-1", "run-2"}, false, true, false};
  hub->dispatch_orchestration_status("m1", with_runs);
  EXPECT_EQ(record->status(), with_runs);

  hub->dispatch_orchestration_status("m2", status(false, false, false));
  hub->dispatch_orchestration_status("m2", status(true, true, false));
  EXPECT_EQ(hub->early_status_count(), 2u);  // "other" and m2
  auto later = MessageRecord::make("m2", "r2", "s1", true);
  hub->register_record("r2", later);
  EXPECT_EQ(later->status(), status(true, true, false));
  EXPECT_EQ(hub->early_status_count(), 1u);
  EXPECT_EQ(wait_briefly(*later), WaitOutcome::Failed);

  for (std::size_t i = 0; i < BidiHub::kEarlyStatuses; ++i) {
    hub->dispatch_orchestration_status("unclaimed-" + std::to_string(i), status(true, false, false));
  }
  EXPECT_EQ(hub->early_status_count(), BidiHub::kEarlyStatuses);
  EXPECT_TRUE(log.contains("orchestration status for message_id=other dropped: no exchange registered a record for it"));
  EXPECT_FALSE(log.contains("message_id=unclaimed-0 dropped"));
}

}  // namespace
