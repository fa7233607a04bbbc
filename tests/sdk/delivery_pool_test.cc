// Many conversations' queues on the shared delivery threads: each queue in
// order and one callback at a time, a few threads for many queues, nothing
// after Stop, and a blocked callback holds up only its own conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery_pool.h"
#include "event_dispatcher.h"
#include "gate.h"

namespace convsdk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<ConvEventImpl> MakeEvent(int n) {
  return std::make_unique<ConvEventImpl>(ConvEvent::kSentenceBegin, EventIds{},
                                         std::to_string(n), 0);
}

// One conversation's callback: checks order and overlap, and can be held.
struct Receiver {
  std::atomic<int> next{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  std::atomic<Clock::rep> delivered_at{0};

  // A held receiver waits in its callback at the gate.
  bool hold = false;
  convsdk_test::Gate gate;

  static void OnEvent(ConvEvent* event, void* self) {
    auto* r = static_cast<Receiver*>(self);
    if (r->stopped.load()) r->after_stop.fetch_add(1);
    if (r->inside.fetch_add(1) != 0) r->overlaps.fetch_add(1);
    const int n = std::stoi(event->GetAllResponse());
    if (n != r->next.load()) r->out_of_order.fetch_add(1);
    r->next.store(n + 1);
    r->delivered_at.store(Clock::now().time_since_epoch().count());
    if (r->hold) r->gate.Pass();
    r->inside.fetch_sub(1);
  }
};

struct Conversation {
  Receiver receiver;
  EventDispatcher dispatcher{&Receiver::OnEvent, nullptr, &receiver, EventDispatcher::Limits()};
};

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(DeliveryPoolTest, ManyConversationsShareAFewThreadsEachInOrder) {
  constexpr int kConversations = 300;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<Conversation>> conversations;
  for (int i = 0; i < kConversations; ++i) {
    conversations.push_back(std::make_unique<Conversation>());
    ASSERT_TRUE(conversations.back()->dispatcher.Start());
  }
  // Four producers, like network and caller threads, each feeding a share.
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&conversations, p] {
      for (int n = 0; n < kEach; ++n) {
        for (size_t i = p; i < conversations.size(); i += 4) {
          conversations[i]->dispatcher.Push(MakeEvent(n));
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  for (const auto& c : conversations) {
    ASSERT_TRUE(WaitUntil([&c] { return c->receiver.next.load() == kEach; }, seconds(30)));
    EXPECT_EQ(c->receiver.out_of_order.load(), 0);
    EXPECT_EQ(c->receiver.overlaps.load(), 0);
  }
  // No thread per conversation: the callbacks were quick, so the pool kept
  // (about) its base threads.
  const size_t threads = DeliveryPool::Acquire()->ThreadCount();
  std::cout << "[ measured ] " << threads << " delivery threads for " << kConversations
            << " conversations\n";
  EXPECT_LT(threads, 16u);
  for (auto& c : conversations) c->dispatcher.Stop();
}

TEST(DeliveryPoolTest, NoCallbackAfterStopWhileOthersRun) {
  constexpr int kConversations = 100;
  std::vector<std::unique_ptr<Conversation>> conversations;
  for (int i = 0; i < kConversations; ++i) {
    conversations.push_back(std::make_unique<Conversation>());
    ASSERT_TRUE(conversations.back()->dispatcher.Start());
  }
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int n = 0; !done.load(); ++n) {
      for (auto& c : conversations) c->dispatcher.Push(MakeEvent(n));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Stopped one by one while their queues are in line, running or idle.
  for (auto& c : conversations) {
    std::this_thread::sleep_for(milliseconds(2));
    c->dispatcher.Stop();
    c->receiver.stopped.store(true);
  }
  std::this_thread::sleep_for(milliseconds(50));
  done.store(true);
  producer.join();
  for (const auto& c : conversations) {
    EXPECT_EQ(c->receiver.after_stop.load(), 0);
    EXPECT_EQ(c->receiver.overlaps.load(), 0);
    EXPECT_EQ(c->receiver.out_of_order.load(), 0);
  }
}

// Callbacks held in turn by 1, then by more conversations than the pool
// has threads: another conversation's event is delivered while they are
// all still held, and the threads added for them end once idle.
class BlockedCallbackTest : public ::testing::TestWithParam<int> {};

TEST_P(BlockedCallbackTest, OthersAreDeliveredWhileCallbacksBlock) {
  const int blocked = GetParam();
  std::vector<std::unique_ptr<Conversation>> holders;
  for (int i = 0; i < blocked; ++i) {
    holders.push_back(std::make_unique<Conversation>());
    holders.back()->receiver.hold = true;
    ASSERT_TRUE(holders.back()->dispatcher.Start());
    holders.back()->dispatcher.Push(MakeEvent(0));
    ASSERT_TRUE(holders.back()->receiver.gate.WaitEntered());
  }
  Conversation other;
  ASSERT_TRUE(other.dispatcher.Start());
  const Clock::time_point pushed = Clock::now();
  other.dispatcher.Push(MakeEvent(0));
  ASSERT_TRUE(WaitUntil([&other] { return other.receiver.next.load() == 1; }, seconds(20)));
  const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::duration(other.receiver.delivered_at.load()) - pushed.time_since_epoch());
  std::cout << "[ measured ] delivered " << delay.count() << " us after the push, with "
            << blocked << " callbacks blocked\n";
  // Order, not speed: the event came while every held callback still waits.
  for (const auto& h : holders) EXPECT_EQ(h->receiver.inside.load(), 1);

  for (auto& h : holders) h->receiver.gate.Open();
  for (auto& h : holders) h->dispatcher.Stop();
  EXPECT_GE(DeliveryPool::Acquire()->ThreadCount(), DeliveryPool::kBaseThreads);
  // The threads added for the held callbacks end after kIdleEnd.
  EXPECT_TRUE(WaitUntil(
      [] { return DeliveryPool::Acquire()->ThreadCount() == DeliveryPool::kBaseThreads; },
      DeliveryPool::kIdleEnd + seconds(10)));
  other.dispatcher.Stop();
}

INSTANTIATE_TEST_SUITE_P(Held, BlockedCallbackTest, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::to_string(param_info.param) + "Blocked";
                         });

}  // namespace
}  // namespace convsdk
