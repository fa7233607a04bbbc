// The dispatch queue: order, one callback at a time, the backpressure signal,
// and silence after Stop.
#include "event_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace convsdk {
namespace {

using std::chrono::milliseconds;

// What the callbacks saw, and a gate that can hold the delivery thread.
struct Sink {
  // Guards seen and gate_open. Both kinds of waiter, for a count and for the gate, share cv, so
  // each change must notify all of them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "e:<response>", "l:<line>", "m:<n>"
  bool gate_open = true;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};

  // Records the item before waiting at the gate, so a test can see that a callback has begun while
  // it is still held. The wait releases mu, which lets SetGate and Seen get in meanwhile.
  void Add(const std::string& item) {
    std::unique_lock<std::mutex> lock(mu);
    seen.push_back(item);
    cv.notify_all();
    cv.wait(lock, [this] { return gate_open; });
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(mu);
    gate_open = open;
    cv.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a lost item fails the test instead of hanging
  // it.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

  static void OnEvent(ConvEvent* event, void* self) {
    auto* sink = static_cast<Sink*>(self);
    sink->entered.fetch_add(1);
    // fetch_add returns the earlier value; anything but zero means another callback had not yet
    // left.
    if (sink->inside.fetch_add(1) != 0) sink->overlaps.fetch_add(1);
    sink->Add(std::string("e:") + event->GetAllResponse());
    sink->inside.fetch_sub(1);
  }
  static void OnLog(ConvLogLevel, const char* line, void* self) {
    static_cast<Sink*>(self)->Add(std::string("l:") + line);
  }
};

std::unique_ptr<ConvEventImpl> MakeEvent(const std::string& text) {
  return std::make_unique<ConvEventImpl>(ConvEvent::kSentenceBegin, EventIds{}, text, 0);
}

TEST(EventDispatcherTest, EventsLogsAndMarkersComeInPushOrder) {
  // Declared before the dispatcher, and so destroyed after it, because the dispatcher's callbacks
  // hold a pointer to the sink.
  Sink sink;
  EventDispatcher dispatcher(&Sink::OnEvent, &Sink::OnLog, &sink, EventDispatcher::Limits());
  ASSERT_TRUE(dispatcher.Start());
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        dispatcher.Push(MakeEvent(n));
        expected.push_back("e:" + n);
        break;
      case 1:
        dispatcher.PushLog(kConvLogLevelInfo, n);
        expected.push_back("l:" + n);
        break;
      case 2:
        dispatcher.PushMarker([&sink, n] { sink.Add("m:" + n); });
        expected.push_back("m:" + n);
        break;
    }
  }
  // Everything must have arrived before Stop, which drops whatever is still queued.
  ASSERT_TRUE(sink.WaitForCount(expected.size()));
  EXPECT_EQ(sink.Seen(), expected);
  dispatcher.Stop();
}

TEST(EventDispatcherTest, OneCallbackAtATimeAndEachProducersOrderKept) {
  Sink sink;
  EventDispatcher dispatcher(&Sink::OnEvent, nullptr, &sink, EventDispatcher::Limits());
  ASSERT_TRUE(dispatcher.Start());
  constexpr int kProducers = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&dispatcher, p] {
      for (int i = 0; i < kEach; ++i) {
        dispatcher.Push(MakeEvent(std::to_string(p) + "." + std::to_string(i)));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(sink.WaitForCount(kProducers * kEach));
  EXPECT_EQ(sink.overlaps.load(), 0);
  std::vector<int> next(kProducers, 0);
  for (const std::string& item : sink.Seen()) {
    // Items look like "e:2.17", so index 2 is the producer's digit. This holds only while there
    // are at most ten producers. Producers may interleave freely, but each one's own numbers must
    // rise by one.
    const int p = item[2] - '0';
    EXPECT_EQ(item, "e:" + std::to_string(p) + "." + std::to_string(next[p]));
    ++next[p];
  }
  dispatcher.Stop();
}

TEST(EventDispatcherTest, SaysFullAtTheBoundAndResumesOnceDrained) {
  Sink sink;
  EventDispatcher::Limits limits;
  limits.max_events = 4;
  limits.resume_events = 1;
  std::atomic<int> resumes{0};
  EventDispatcher dispatcher(&Sink::OnEvent, nullptr, &sink, limits);
  dispatcher.SetResumeHandler([&resumes] { resumes.fetch_add(1); });
  ASSERT_TRUE(dispatcher.Start());

  sink.SetGate(false);  // the first event holds the delivery thread
  EXPECT_TRUE(dispatcher.Push(MakeEvent("0")));
  // Waits until event 0 is in its callback and no longer counts as waiting. Without this, the push
  // that first reports full could vary from run to run.
  ASSERT_TRUE(sink.WaitForCount(1));
  EXPECT_TRUE(dispatcher.Push(MakeEvent("1")));
  EXPECT_TRUE(dispatcher.Push(MakeEvent("2")));
  EXPECT_TRUE(dispatcher.Push(MakeEvent("3")));
  // False is a signal to pause, not a refusal: event 4 is still queued, which is why five events
  // arrive below.
  EXPECT_FALSE(dispatcher.Push(MakeEvent("4"))) << "four waiting: full";
  // Markers and log lines never count toward the bound.
  dispatcher.PushMarker([] {});
  EXPECT_EQ(resumes.load(), 0);

  sink.SetGate(true);
  ASSERT_TRUE(sink.WaitForCount(5));
  dispatcher.Stop();
  // Checked after Stop, when no callback is running any more. Draining from four waiting events to
  // none must call the handler once, not once per event.
  EXPECT_EQ(resumes.load(), 1);
  // Event 0 was already running, so the most that waited at one time is four, not five.
  EXPECT_EQ(dispatcher.HighWater(), 4u);
}

TEST(EventDispatcherTest, StopWaitsForTheRunningCallbackAndDropsTheRest) {
  Sink sink;
  EventDispatcher dispatcher(&Sink::OnEvent, &Sink::OnLog, &sink, EventDispatcher::Limits());
  ASSERT_TRUE(dispatcher.Start());
  sink.SetGate(false);
  // With the gate closed, event 0 stays in its callback while the other 19 and the marker wait
  // behind it. Those are what Stop has to drop.
  for (int i = 0; i < 20; ++i) dispatcher.Push(MakeEvent(std::to_string(i)));
  bool marker_ran = false;
  dispatcher.PushMarker([&marker_ran] { marker_ran = true; });
  ASSERT_TRUE(sink.WaitForCount(1));

  std::atomic<bool> stopped{false};
  // Stop blocks until the held callback returns, and only this test's thread opens the gate, so
  // Stop needs a thread of its own.
  std::thread stopper([&] {
    dispatcher.Stop();
    stopped = true;
  });
  // Once Stop has begun (on a loaded machine the thread may start late), it
  // must still wait for the callback.
  for (int i = 0; i < 20000 && !dispatcher.Stopping(); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // FAIL returns from the test, and destroying a thread that is still joinable ends the process.
  // The gate is opened first so that Stop can return and the join can finish.
  if (!dispatcher.Stopping()) {
    sink.SetGate(true);
    stopper.join();
    FAIL() << "Stop did not begin";
  }
  // Gives a Stop that doesn't wait enough time to return and set the flag.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(stopped.load()) << "Stop returned while a callback was running";
  sink.SetGate(true);
  stopper.join();

  // Pushes after Stop must be harmless and deliver nothing, so the sink still holds event 0 alone.
  dispatcher.Push(MakeEvent("late"));
  dispatcher.PushLog(kConvLogLevelError, "late");
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sink.Seen().size(), 1u);
  EXPECT_EQ(sink.entered.load(), 1);
  EXPECT_FALSE(marker_ran);
}

// Log lines wait for a slow log callback in a queue bounded in lines and in
// text; the ones beyond are counted in a line of their own.
struct LogCapCase {
  const char* name;
  size_t max_lines;    // 0: the default
  size_t max_bytes;    // 0: the default
  size_t line_bytes;   // each line is this long
  int pushed;
  int kept;
};

// GoogleTest finds this by name and prints the case's name in place of its raw bytes.
void PrintTo(const LogCapCase& c, std::ostream* out) { *out << c.name; }

class LogCapTest : public ::testing::TestWithParam<LogCapCase> {};

TEST_P(LogCapTest, LinesBeyondTheCapAreCountedNotKept) {
  const LogCapCase c = GetParam();
  Sink sink;
  EventDispatcher::Limits limits;
  if (c.max_lines > 0) limits.max_log_lines = c.max_lines;
  if (c.max_bytes > 0) limits.max_log_bytes = c.max_bytes;
  EventDispatcher dispatcher(&Sink::OnEvent, &Sink::OnLog, &sink, limits);
  ASSERT_TRUE(dispatcher.Start());
  sink.SetGate(false);
  // Occupies the delivery thread, so that the lines pushed next pile up in the queue and reach the
  // cap.
  dispatcher.Push(MakeEvent("hold"));
  ASSERT_TRUE(sink.WaitForCount(1));
  auto line = [&c](int i) {
    std::string text = std::to_string(i);
    // Pads with dots up to line_bytes, but never cuts the number itself when it is longer.
    text.resize(std::max(c.line_bytes, text.size()), '.');
    return text;
  };
  for (int i = 0; i < c.pushed; ++i) dispatcher.PushLog(kConvLogLevelInfo, line(i));
  sink.SetGate(true);
  // The held event and the kept lines must be delivered first. The queue then has room again, so
  // "after" is not dropped too.
  ASSERT_TRUE(sink.WaitForCount(1 + c.kept));
  dispatcher.PushLog(kConvLogLevelInfo, "after");
  ASSERT_TRUE(sink.WaitForCount(1 + c.kept + 2));
  const std::vector<std::string> seen = sink.Seen();
  // The held event, the kept lines, the line with the count, and "after". For the Lines case that
  // is 3 + 3 = 6 entries, with 10 - 3 = 7 lines reported as dropped.
  ASSERT_EQ(seen.size(), static_cast<size_t>(c.kept + 3));
  for (int i = 0; i < c.kept; ++i) EXPECT_EQ(seen[1 + i], "l:" + line(i)) << i;
  EXPECT_EQ(seen[1 + c.kept],
            "l:convsdk: " + std::to_string(c.pushed - c.kept) + " log lines dropped");
  EXPECT_EQ(seen.back(), "l:after");
  dispatcher.Stop();
}

// Each case reaches just one bound. In Bytes, 1000 / 100 keeps 10 of 20 lines. In LinesByDefault,
// 1100 lines of 10 bytes are far below 1 MiB, so the line bound keeps 1024 and 76 are counted as
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogCapTest,
    ::testing::Values(LogCapCase{"Lines", 3, 0, 1, 10, 3},
                      LogCapCase{"Bytes", 0, 1000, 100, 20, 10},
                      // 1 MiB of text by default: sixteen lines of 64 KiB.
                      LogCapCase{"BytesByDefault", 0, 0, 64 * 1024, 64, 16},
                      LogCapCase{"LinesByDefault", 0, 0, 10, 1100, 1024}),
    [](const ::testing::TestParamInfo<LogCapCase>& param_info) { return param_info.param.name; });

TEST(EventDispatcherTest, WithoutALogCallbackLinesAreNotQueued) {
  Sink sink;
  EventDispatcher dispatcher(&Sink::OnEvent, nullptr, &sink, EventDispatcher::Limits());
  ASSERT_TRUE(dispatcher.Start());
  dispatcher.PushLog(kConvLogLevelError, "nobody listens");
  // Pushed after the log line, so its arrival shows that a line without a callback doesn't hold up
  // the events behind it.
  dispatcher.Push(MakeEvent("x"));
  ASSERT_TRUE(sink.WaitForCount(1));
  dispatcher.Stop();
  EXPECT_EQ(sink.Seen(), std::vector<std::string>{"e:x"});
}

}  // namespace
}  // namespace convsdk
