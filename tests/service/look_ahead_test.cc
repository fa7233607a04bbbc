// Looking at new pictures ahead of the question: the newest picture wins, a
// session has at most one look at a time and all sessions at most the bound,
// a claimed picture that still waits is never looked at, and a look that
// ends after its session is gone is harmless. Jobs run when the test says
// (a hand-run executor), the looks themselves are real.
#include "answer/look_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hand_run.h"
#include "test_images.h"

namespace zorvik {
namespace {

namespace zp = perception;

std::shared_ptr<const std::string> Picture(uint32_t rgb) {
  return std::make_shared<const std::string>(zorvik_test::MakeJpeg(64, 48, rgb));
}

struct Results {
  std::vector<LookedPicture> looked;
  LookAhead::Sink sink() {
    return [this](LookedPicture result) { looked.push_back(std::move(result)); };
  }
  std::vector<uint64_t> pictures() const {
    std::vector<uint64_t> out;
    for (const LookedPicture& l : looked) out.push_back(l.picture);
    return out;
  }
};

TEST(LookAheadTest, TheNewestPictureWinsAndOneLookRunsAtATime) {
  HandRun run;
  LookAhead ahead(4, run.executor(), nullptr);
  Results results;
  auto lane = ahead.OpenLane(results.sink());
  lane->Offer(1, Picture(0xC00000));
  EXPECT_EQ(run.pending(), 1u);
  // Pictures 2 and 3 come while 1 is being looked at: no second look starts,
  // and 3 replaces 2.
  lane->Offer(2, Picture(0x00C000));
  lane->Offer(3, Picture(0x0000C0));
  EXPECT_EQ(run.pending(), 1u);
  EXPECT_EQ(ahead.running(), 1u);
  run.RunOne();
  EXPECT_EQ(results.pictures(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(run.pending(), 1u);  // picture 3's look, started as 1's ended
  run.RunAll();
  EXPECT_EQ(results.pictures(), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(ahead.running(), 0u);

  // Every look ahead looks for everything a question may ask; without a
  // looker, faces and text are unavailable, and the colours are the picture's.
  const LookedPicture& blue = results.looked.back();
  ASSERT_TRUE(blue.status.ok());
  EXPECT_EQ(blue.seen.looked, zp::kLookColours | zp::kLookBrightness);
  EXPECT_EQ(blue.seen.unavailable, zp::kLookFaces | zp::kLookText);
  ASSERT_FALSE(blue.seen.colours.colours.empty());
  EXPECT_EQ(blue.seen.colours.colours[0].name, "blue");
  lane->Close();
}

TEST(LookAheadTest, SessionsTakeTheBoundedPlacesInTurn) {
  HandRun run;
  LookAhead ahead(2, run.executor(), nullptr);
  std::vector<Results> results(4);
  std::vector<std::shared_ptr<LookAhead::Lane>> lanes;
  for (Results& r : results) lanes.push_back(ahead.OpenLane(r.sink()));
  for (size_t i = 0; i < lanes.size(); ++i) lanes[i]->Offer(1, Picture(0x404040 + static_cast<uint32_t>(i)));
  EXPECT_EQ(run.pending(), 2u);
  EXPECT_EQ(ahead.running(), 2u);
  EXPECT_EQ(ahead.waiting(), 2u);
  // A waiting session's newer picture keeps its place in line.
  lanes[3]->Offer(2, Picture(0x808080));
  EXPECT_EQ(ahead.waiting(), 2u);
  run.RunOne();  // session 0 ends: session 2 is next
  EXPECT_EQ(run.pending(), 2u);
  EXPECT_EQ(ahead.running(), 2u);
  run.RunAll();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].pictures(), (std::vector<uint64_t>{i == 3 ? 2u : 1u})) << i;
  }
  EXPECT_EQ(ahead.running(), 0u);
  EXPECT_EQ(ahead.waiting(), 0u);
  for (auto& lane : lanes) lane->Close();
}

TEST(LookAheadTest, BegunAndWithdrawn) {
  HandRun run;
  LookAhead ahead(1, run.executor(), nullptr);
  Results other_results, results;
  auto other = ahead.OpenLane(other_results.sink());
  auto lane = ahead.OpenLane(results.sink());
  other->Offer(1, Picture(0x202020));
  lane->Offer(1, Picture(0xC00000));  // waits: the one place is taken
  EXPECT_EQ(ahead.waiting(), 1u);
  EXPECT_EQ(lane->Begun(), 0u);
  // Withdrawn while waiting behind another session's look: never looked at.
  lane->Withdraw();
  EXPECT_EQ(ahead.waiting(), 0u);
  run.RunAll();
  EXPECT_TRUE(results.looked.empty());
  EXPECT_EQ(lane->Begun(), 0u);

  const auto green = Picture(0x00C000);
  lane->Offer(2, green);
  EXPECT_EQ(lane->Begun(), 2u);  // running
  lane->Offer(3, Picture(0x0000C0));
  lane->Withdraw();  // 3 waited behind 2; 2 runs on
  EXPECT_EQ(lane->Begun(), 2u);
  run.RunAll();
  EXPECT_EQ(results.pictures(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(lane->Begun(), 2u);  // its result went to the sink
  EXPECT_EQ(results.looked[0].jpeg, green);  // a result carries the picture it is of
  other->Close();
  lane->Close();
}

TEST(LookAheadTest, ALookThatEndsAfterItsSessionIsHarmless) {
  HandRun run;
  Results results;
  {
    LookAhead ahead(1, run.executor(), nullptr);
    auto lane = ahead.OpenLane(results.sink());
    lane->Offer(1, Picture(0xC00000));
    lane->Offer(2, Picture(0x00C000));  // waits behind 1
    lane->Close();  // the session ends while 1 runs
  }
  // The lane and the look ahead are gone; the running look ends later.
  ASSERT_EQ(run.pending(), 1u);
  run.RunAll();
  EXPECT_TRUE(results.looked.empty());
  EXPECT_EQ(run.pending(), 0u);  // picture 2 was dropped with the lane
}

// Real threads: sessions offering pictures from their own threads while the
// looks run on two workers. Each session's results come in picture order and
// end with its last picture; never more looks run than the bound.
TEST(LookAheadTest, ManySessionsOnRealThreads) {
  constexpr int kSessions = 6;
  constexpr int kPictures = 30;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  auto worker = [&] {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back(worker);
  std::vector<std::shared_ptr<const std::string>> pictures = {Picture(0xC00000), Picture(0x00C000),
                                                              Picture(0x0000C0)};
  {
    LookAhead* ahead_ptr = nullptr;
    std::atomic<size_t> most_running{0};
    LookAhead ahead(2,
                    [&](std::function<void()> job) {
                      std::lock_guard<std::mutex> lock(mu);
                      jobs.push_back(std::move(job));
                      cv.notify_one();
                    },
                    nullptr);
    ahead_ptr = &ahead;
    struct Seen {
      std::mutex mu;
      std::vector<uint64_t> pictures;
    };
    std::vector<Seen> seen(kSessions);
    std::vector<std::shared_ptr<LookAhead::Lane>> lanes;
    for (int s = 0; s < kSessions; ++s) {
      lanes.push_back(ahead.OpenLane([&, s](LookedPicture looked) {
        size_t now = ahead_ptr->running();
        size_t before = most_running.load();
        while (now > before && !most_running.compare_exchange_weak(before, now)) {
        }
        std::lock_guard<std::mutex> lock(seen[s].mu);
        seen[s].pictures.push_back(looked.picture);
      }));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSessions; ++s) {
      senders.emplace_back([&, s] {
        for (int p = 1; p <= kPictures; ++p) {
          lanes[s]->Offer(p, pictures[static_cast<size_t>(p) % pictures.size()]);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ahead.running() > 0 || ahead.waiting() > 0) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ahead.running(), 0u);
    for (int s = 0; s < kSessions; ++s) {
      std::lock_guard<std::mutex> lock(seen[s].mu);
      ASSERT_FALSE(seen[s].pictures.empty()) << s;
      EXPECT_EQ(seen[s].pictures.back(), static_cast<uint64_t>(kPictures)) << s;
      for (size_t i = 1; i < seen[s].pictures.size(); ++i) {
        EXPECT_LT(seen[s].pictures[i - 1], seen[s].pictures[i]) << s;
      }
    }
    EXPECT_LE(most_running.load(), 2u);
    for (auto& lane : lanes) lane->Close();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace zorvik
