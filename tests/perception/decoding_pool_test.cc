// The decoding threads and their lanes with real decoders: the same audio
// is heard the same whichever lane, thread and decoder take it and whatever
// was heard before; a turn finds no decoder, or waits too long, and is told
// why; nothing is decoded on the caller's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "perception/decoding_pool.h"
#include "perception/recognizer.h"
#include "test_speech.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace perception {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kChunk = 320;  // 20 ms

using zorvik::testing::Spoken;

// Collects what a lane's sink gets, from the decoding threads. The sink
// keeps what it fills alive: a thread may still be delivering to it when the
// lane, or this, is gone.
class Heard {
 public:
  HeardSink Sink() {
    std::shared_ptr<Box> box = box_;
    return [box](HeardUpdate update) {
      MutexLock lock(&box->mu);
      box->updates.push_back(std::move(update));
      box->arrived.SignalAll();
    };
  }
  // Waits (bounded) for a final or lost update of `utterance`.
  HeardUpdate AwaitEnd(uint64_t utterance) {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    MutexLock lock(&box_->mu);
    for (;;) {
      for (const HeardUpdate& u : box_->updates) {
        if (u.utterance == utterance && u.kind != HeardUpdate::Kind::kPartial) return u;
      }
      if (!box_->arrived.WaitUntil(give_up)) break;
    }
    ADD_FAILURE() << "no result for utterance " << utterance;
    return HeardUpdate();
  }
  std::vector<HeardUpdate> All() {
    MutexLock lock(&box_->mu);
    return box_->updates;
  }

 private:
  struct Box {
    Mutex mu;
    CondVar arrived{&mu};
    std::vector<HeardUpdate> updates GUARDED_BY(mu);
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

void Say(DecodingLane* lane, uint64_t utterance, const std::vector<int16_t>& pcm) {
  lane->Begin(utterance);
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    ASSERT_TRUE(lane->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at), false));
  }
  lane->End();
}

// Waits (bounded) until the threads have decoded everything queued.
void WaitUntilIdle(const DecodingPool& decoders) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(60);
  while (!decoders.idle() && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(decoders.idle());
}

class DecodingPoolTest : public ::testing::Test {
 protected:
  // `nice`: the decoding threads' (the service's own is 19).
  void MakePools(int decoders, int threads, int max_wait_ms, int nice = DecodingOptions().nice) {
    RecognizerOptions options;
    options.pool_size = decoders;
    std::unique_ptr<RecognizerPool> pool;
    ASSERT_TRUE(RecognizerPool::Create(options, &pool).ok());
    recognizers_ = std::move(pool);
    DecodingOptions decoding;
    decoding.threads = threads;
    decoding.max_wait_ms = max_wait_ms;
    decoding.nice = nice;
    ASSERT_TRUE(DecodingPool::Create(recognizers_, decoding, &decoders_).ok());
  }

  std::shared_ptr<RecognizerPool> recognizers_;
  std::unique_ptr<DecodingPool> decoders_;
};

// One user's speech never changes how another is heard: a question decoded
// on a fresh pool, and again by other lanes at once after many other
// sessions' speech (other questions, off-topic talk, noise), gives the same
// words and the same score every time.
TEST_F(DecodingPoolTest, TheSameAudioIsHeardTheSameAfterOtherSessionsSpeech) {
  MakePools(3, 3, 60000);
  const std::vector<int16_t>& question = Spoken("what colour is it");
  Heard first_heard;
  std::unique_ptr<DecodingLane> first = decoders_->OpenLane(first_heard.Sink());
  Say(first.get(), 1, question);
  const HeardUpdate fresh = first_heard.AwaitEnd(1);
  ASSERT_EQ(fresh.kind, HeardUpdate::Kind::kFinal);
  ASSERT_FALSE(fresh.result.rejected) << fresh.result.best_path;

  const char* others[] = {"turn on the lights in the kitchen", "describe the picture",
                          "how many people are there", "it is raining again today"};
  std::vector<int16_t> loud_noise(16000);
  for (size_t i = 0; i < loud_noise.size(); ++i) {
    loud_noise[i] = static_cast<int16_t>((i * 7919 % 20000) - 10000);
  }
  Heard others_heard;
  std::vector<std::unique_ptr<DecodingLane>> lanes;
  for (int i = 0; i < 3; ++i) lanes.push_back(decoders_->OpenLane(others_heard.Sink()));
  uint64_t utterance = 100;
  for (int round = 0; round < 8; ++round) {
    for (auto& lane : lanes) {
      const std::vector<int16_t>& pcm =
          utterance % 5 == 0 ? loud_noise : Spoken(others[utterance % 4]);
      Say(lane.get(), ++utterance, pcm);
    }
  }
  others_heard.AwaitEnd(utterance);
  WaitUntilIdle(*decoders_);  // every decoder is back

  std::vector<std::unique_ptr<Heard>> again_heard;
  std::vector<std::unique_ptr<DecodingLane>> again;
  for (int i = 0; i < 3; ++i) {
    again_heard.push_back(std::make_unique<Heard>());
    again.push_back(decoders_->OpenLane(again_heard.back()->Sink()));
    Say(again.back().get(), 7, question);
  }
  for (auto& heard : again_heard) {
    const HeardUpdate later = heard->AwaitEnd(7);
    ASSERT_EQ(later.kind, HeardUpdate::Kind::kFinal);
    EXPECT_EQ(later.result.best_path, fresh.result.best_path);
    EXPECT_EQ(later.result.path_score, fresh.result.path_score);
    EXPECT_EQ(later.result.intent, fresh.result.intent);
  }
}

// Why a turn goes unheard: no decoder free, or audio left waiting behind
// held decoders past the bound (found when it is queued, or when a thread
// gets to it).
TEST_F(DecodingPoolTest, BusyAndBehindAreToldApart) {
  // A bound well above a loaded machine's scheduling delays, and threads
  // that do not yield to the rest of the machine (a nice-19 thread waits
  // seconds behind a build), so that busy is never taken for behind.
  MakePools(1, 1, 2000, 0);
  const std::vector<int16_t>& pcm = Spoken("is it bright or dark");
  Heard heard;
  std::unique_ptr<DecodingLane> lane = decoders_->OpenLane(heard.Sink());

  {  // The one decoder is taken.
    std::unique_ptr<Recognizer> taken = recognizers_->Acquire();
    ASSERT_NE(taken, nullptr);
    lane->Begin(1);
    lane->Feed(pcm.data(), pcm.size(), false);
    lane->End();
    const HeardUpdate busy = heard.AwaitEnd(1);
    EXPECT_EQ(busy.kind, HeardUpdate::Kind::kLost);
    EXPECT_EQ(busy.lost, Unheard::kBusy);
  }
  WaitUntilIdle(*decoders_);

  // Held decoders: the lane's calls still return at once. The whole
  // utterance is queued in time, but no thread gets to it in time.
  decoders_->Hold();
  lane->Begin(2);
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    ASSERT_TRUE(lane->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at), false));
  }
  lane->End();
  std::this_thread::sleep_for(milliseconds(2500));
  decoders_->Resume();
  const HeardUpdate behind = heard.AwaitEnd(2);
  EXPECT_EQ(behind.kind, HeardUpdate::Kind::kLost);
  EXPECT_EQ(behind.lost, Unheard::kBehind);
  EXPECT_GE(behind.max_wait_ms, 2500);

  // Audio queued after the oldest has waited past the bound is refused.
  WaitUntilIdle(*decoders_);
  decoders_->Hold();
  lane->Begin(3);
  EXPECT_TRUE(lane->Feed(pcm.data(), kChunk, false));
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_FALSE(lane->Feed(pcm.data() + kChunk, kChunk, false));
  lane->End();  // nothing follows for a refused utterance
  decoders_->Resume();
  lane.reset();
  // The decoder of a closed lane is back in the pool.
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  while (recognizers_->in_use() > 0 && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(recognizers_->in_use(), 0);
}

// Partials come when asked for, cover the audio decoded so far, and a lane
// closed mid-utterance gives its decoder back.
TEST_F(DecodingPoolTest, PartialsAndAClosedLane) {
  MakePools(1, 2, 60000);
  const std::vector<int16_t>& pcm = Spoken("how many faces do you see");
  Heard heard;
  std::unique_ptr<DecodingLane> lane = decoders_->OpenLane(heard.Sink());
  lane->Begin(1);
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    ASSERT_TRUE(lane->Feed(pcm.data() + at, std::min(kChunk, pcm.size() - at), true));
  }
  lane->End();
  const HeardUpdate final_result = heard.AwaitEnd(1);
  ASSERT_EQ(final_result.kind, HeardUpdate::Kind::kFinal);
  EXPECT_EQ(final_result.result.intent, Intent::kFaces);
  size_t covered = 0;
  int with_words = 0;
  for (const HeardUpdate& u : heard.All()) {
    if (u.kind != HeardUpdate::Kind::kPartial) continue;
    EXPECT_GE(u.decoded_samples, covered) << "partials out of order";
    EXPECT_LE(u.decoded_samples, pcm.size());
    covered = u.decoded_samples;
    with_words += u.partial.empty() ? 0 : 1;
  }
  EXPECT_GT(with_words, 0);

  lane->Begin(2);
  ASSERT_TRUE(lane->Feed(pcm.data(), pcm.size() / 2, true));
  lane.reset();
  WaitUntilIdle(*decoders_);
  EXPECT_EQ(recognizers_->in_use(), 0);
}

}  // namespace
}  // namespace perception
}  // namespace zorvik
