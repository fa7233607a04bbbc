// N conversations on the SDK against one service; see conversation_load.h.
#include "conversation_load.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "conversation.h"

namespace zorvikbench {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is CLOCK_MONOTONIC, the clock of the service's sent_us.
int64_t MonotonicMicros() {
  // Subtracting a service time from this clock means something only when both run on the same
  // host, since a monotonic clock has its own starting point on every machine.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// The service's send time of a text event; -1 when it carries none.
// The integer after `key` (e.g. "\"sent_us\":") in a JSON text, -1 if none.
int64_t FieldMicros(const char* json, const char* key) {
  // A plain text search, so the key must carry its quotes and colon. A quote inside a JSON string
  // is escaped, so spoken text that mentions the key does not match. A value that is not a number
  // reads as 0.
  const char* at = std::strstr(json, key);
  if (at == nullptr) return -1;
  return std::strtoll(at + std::strlen(key), nullptr, 10);
}

int64_t SentMicros(const char* json) { return FieldMicros(json, "\"sent_us\":"); }

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAF gives "af".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Runs `job(i)` for i in [0, count) on `threads` threads.
void ParallelFor(int count, int threads, const std::function<void(int)>& job) {
  // The shared counter hands out each index once, whichever worker is free. The join at the end
  // keeps the captured references valid, and lets callers read what the jobs wrote without a lock.
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  // A thread count of zero or less still gets one worker, so the jobs do run.
  for (int t = 0; t < std::max(1, threads); ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) job(i);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// Set by Stream while the pacers run, so that events of connecting and finishing stay out of the
// latencies.
std::atomic<bool> g_measuring{false};

}  // namespace

// One conversation and its tallies. Fields belong either to the SDK's delivery thread or to one
// pacer thread, and what crosses between them is atomic. The SDK holds a raw pointer to this
// object, so it must keep its address and outlive DestroyConversation.
struct ConversationLoad::Conversation {
  std::string task_id;
  size_t index = 0;
  convsdk::Conversation* sdk = nullptr;
  bool connected = false;

  // The delivery thread's, until DestroyConversation has returned.
  bool in_answer = false;
  // This and the next four fields describe the answer in progress and are reset when an answer
  // starts.
  std::string answer_round;
  uint64_t answer_bytes = 0;
  int64_t first_byte_us = 0;
  int64_t answer_speech_end_us = 0;
  int answer_question = -1;
  // One context serves all answers in turn: it is initialised again at each answer's start.
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  std::vector<int64_t> latencies_us;
  std::vector<ReceivedAnswer> answers;
  uint64_t events = 0;
  // Atomic because FinishAll polls it, like completed, while callbacks may still run.
  std::atomic<int> failed_events{0};
  std::map<std::string, int> failure_codes;  // on the delivery thread
  int64_t failure_after_loss_us = 0;
  std::atomic<bool> completed{false};
  int disconnects = 0;
  int reconnects = 0;
  // 0 means that no loss is waiting for a reconnection.
  int64_t lost_at_us = 0;
  std::vector<int64_t> resume_us;

  // From the pacer to the delivery thread: when the last voiced audio of the
  // question left (0 once an answer has taken it); and back: answers ended.
  std::atomic<int64_t> speech_end_us{0};
  std::atomic<int> asked{-1};  // the question whose speech ended; set before speech_end_us
  std::atomic<int> answers_ended{0};
  std::atomic<int> answers_begun{0};  // first bytes seen
  int interrupts_accepted = 0;
  int interrupts_denied = 0;

  // The pacer's.
  int64_t offset_us = 0;
  int64_t chunks_sent = 0;
  int64_t question_chunk = -1;  // the next chunk of the question; -1: not asking
  size_t question = 0;          // the one being asked
  size_t questions_asked = 0;
  int64_t speak_at_chunk = 0;   // asks again when chunks_sent reaches it; -1: awaits the answer
  int64_t asked_at_chunk = 0;   // where the last question ended
  // The value of answers_ended to compare with: a different count means that an answer has ended
  // since.
  int answers_seen = 0;
  bool interrupts = false;       // speaks over every answer
  int begun_seen = 0;            // answers_begun when last looked at
  // The chunk at which the pacer noticed an answer to speak over; -1 when there is none.
  int64_t answer_seen_at_chunk = -1;
  uint64_t sends_refused = 0;
  uint64_t uplink_bytes = 0;
  // Covers just the chunks that the SDK accepted, in sending order.
  EVP_MD_CTX* uplink_sha = NewSha256();

  // Frees the digests but not the SDK object, which FinishAll has to destroy first.
  ~Conversation() {
    EVP_MD_CTX_free(sha);
    EVP_MD_CTX_free(uplink_sha);
  }

  static EVP_MD_CTX* NewSha256() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    return context;
  }

  static void OnEvent(convsdk::ConvEvent* event, void* param) {
    // Read before any other work, so that this handler's own time does not count as latency.
    const int64_t entered_us = MonotonicMicros();
    static_cast<Conversation*>(param)->Handle(event, entered_us);
  }

  void Handle(convsdk::ConvEvent* event, int64_t entered_us) {
    using convsdk::ConvEvent;
    ++events;
    const ConvEvent::ConvEventType type = event->GetMsgType();
    if (type == ConvEvent::kBinary) {
      // Audio outside an answer is left out of the bytes and the digest.
      if (!in_answer) return;
      if (answer_bytes == 0) {
        first_byte_us = entered_us;
        // The exchange takes the question's end time, so one question is matched to one answer. A
        // further answer without a new question finds 0 and is recorded with question -1.
        answer_speech_end_us = speech_end_us.exchange(0);
        answer_question = answer_speech_end_us > 0 ? asked.load() : -1;
        ++answers_begun;
      }
      const std::vector<unsigned char> data = event->GetBinaryData();
      EVP_DigestUpdate(sha, data.data(), data.size());
      answer_bytes += data.size();
      return;
    }
    const int64_t sent_us = SentMicros(event->GetAllResponse());
    if (sent_us > 0 && g_measuring.load(std::memory_order_relaxed)) {
      latencies_us.push_back(entered_us - sent_us);
    }
    switch (type) {
      case ConvEvent::kDataOutputStarted:
        in_answer = true;
        answer_round = event->GetRoundId();
        answer_bytes = 0;
        first_byte_us = 0;
        answer_speech_end_us = 0;
        answer_question = -1;
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        sdk->SetAction(convsdk::kPlayerStarted, nullptr, 0);
        break;
      case ConvEvent::kDataOutputCompleted: {
        // A completion without a start is ignored: there would be no digest to finish and no
        // answer to record.
        if (!in_answer) break;
        in_answer = false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(sha, digest, &size);
        ReceivedAnswer answer;
        answer.task_id = task_id;
        answer.round_id = answer_round;
        answer.bytes = answer_bytes;
        answer.sha256 = Hex(digest, size);
        answer.speech_end_us = answer_speech_end_us;
        answer.question = answer_question;
        answer.first_byte_us = first_byte_us;
        answers.push_back(std::move(answer));
        // As a player would: the answer has played, listen again.
        sdk->SetAction(convsdk::kPlayerStopped, nullptr, 0);
        // Counted after the player action, so the pacer's pause starts once the service has been
        // told to listen again.
        ++answers_ended;
        break;
      }
      case ConvEvent::kConversationFailed: {
        ++failed_events;
        // An event without a code is tallied under "-1".
        const int64_t code = FieldMicros(event->GetAllResponse(), "\"code\":");
        ++failure_codes[std::to_string(code)];
        if (lost_at_us > 0) {
          failure_after_loss_us = std::max(failure_after_loss_us, entered_us - lost_at_us);
        }
        break;
      }
      case ConvEvent::kVoiceInterruptAccepted:
        ++interrupts_accepted;
        break;
      case ConvEvent::kVoiceInterruptDenied:
        ++interrupts_denied;
        break;
      case ConvEvent::kConnectionDisconnected:
        ++disconnects;
        lost_at_us = entered_us;
        break;
      case ConvEvent::kConnectionConnected:
        ++reconnects;
        // The time from loss to reconnection is recorded only when a loss came before. Clearing
        // the mark then keeps a later failure from being measured from this loss.
        if (lost_at_us > 0) resume_us.push_back(entered_us - lost_at_us);
        lost_at_us = 0;
        break;
      case ConvEvent::kConversationCompleted:
        completed = true;
        break;
      default:
        break;
    }
  }
};

ConversationLoad::ConversationLoad(LoadOptions options)
    : options_(std::move(options)),
      chunk_bytes_(kBytesPerMs * static_cast<size_t>(options_.chunk_ms)),
      chunk_micros_(1000LL * options_.chunk_ms),
      silence_(chunk_bytes_, 0) {
  // Built once and sent unchanged by all conversations. Without a picture the text stays empty,
  // which Pace reads as nothing to send.
  if (!options_.picture_base64.empty()) {
    Json::Value image(Json::objectValue);
    image["type"] = "base64";
    image["value"] = options_.picture_base64;
    Json::Value update(Json::objectValue);
    update["type"] = "update_info";
    update["parameters"]["images"].append(image);
    picture_update_ = Json::FastWriter().write(update);
  }
}

// Does nothing more if FinishAll was already called, as that empties the list.
ConversationLoad::~ConversationLoad() { FinishAll(); }

bool ConversationLoad::ConnectAll() {
  const int n = options_.conversations;
  for (int i = 0; i < n; ++i) {
    auto conversation = std::make_unique<Conversation>();
    conversation->task_id = options_.task_prefix + std::to_string(i);
    // The index also picks the first question, so neighbouring conversations begin with different
    // ones when there are several.
    conversation->index = static_cast<size_t>(i);
    // Spread over one chunk's time, so that the sends do not all fall together.
    conversation->offset_us = static_cast<int64_t>(i) * chunk_micros_ / n;
    // And over a turn (question, answer, pause): people do not all finish
    // their sentences at once.
    size_t longest = 0;
    for (const SpokenQuestion& q : options_.questions) longest = std::max(longest, q.pcm.size());
    // A turn is the longest question, 3 s for the answer, and the pause. With 20 ms chunks, a 4 s
    // question and a 500 ms pause it is 200 + 175 = 375 chunks; five conversations then first
    // speak at chunks 0, 75, 150, 225 and 300.
    const int64_t turn_chunks = static_cast<int64_t>(longest / chunk_bytes_) +
                                (3000 + options_.pause_after_answer_ms) / options_.chunk_ms;
    conversation->speak_at_chunk = static_cast<int64_t>(i) * turn_chunks / n;
    // At 30 percent, conversations 0 to 29 of each hundred interrupt: 60 out of 200.
    conversation->interrupts = i % 100 < options_.barge_in_percent;
    conversations_.push_back(std::move(conversation));
  }
  // Each job writes its own slot, so the workers need no lock; the codes are tallied after they
  // have joined.
  std::vector<int> codes(static_cast<size_t>(n), 0);
  const Clock::time_point began = Clock::now();
  ParallelFor(n, options_.connect_threads, [&](int i) {
    Conversation& c = *conversations_[static_cast<size_t>(i)];
    // The pointer is stored before Connect because the event handler answers through it.
    c.sdk = convsdk::Conversation::CreateConversation(&Conversation::OnEvent, nullptr, &c);
    if (c.sdk == nullptr) {
      codes[static_cast<size_t>(i)] = -1;
      return;
    }
    Json::Value params(Json::objectValue);
    params["url"] = options_.url;
    params["apikey"] = options_.api_key;
    params["mode"] = "full_duplex";
    params["task_id"] = c.task_id;
    params["log_level"] = "warn";
    params["upstream"]["audio_format"] = "pcm";
    params["upstream"]["sample_rate"] = 16000;
    params["downstream"]["audio_format"] = "opus";
    params["downstream"]["sample_rate"] = 24000;
    params["downstream"]["intermediate_text"] = "transcript,dialog";
    codes[static_cast<size_t>(i)] = c.sdk->Connect(Json::FastWriter().write(params).c_str());
    // The request for the video channel goes ahead of the first picture. Later pictures are sent
    // by Pace.
    if (codes[static_cast<size_t>(i)] == convsdk::kSuccess && !options_.picture_base64.empty()) {
      c.sdk->SendResponseData(
          R"({"type":"prompt","parameters":{"biz_params":{"videos":[)"
          R"({"action":"connect","type":"voicechat_video_channel"}]}}})");
      c.sdk->UpdateMessage(picture_update_.c_str());
    }
  });
  result_.connect_seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (int i = 0; i < n; ++i) {
    const int code = codes[static_cast<size_t>(i)];
    if (code == convsdk::kSuccess) {
      // Pace and FinishAll go by this flag: a conversation that failed to connect stays in the
      // list, sends nothing, and is still destroyed at the end.
      conversations_[static_cast<size_t>(i)]->connected = true;
      ++result_.connected;
    } else {
      ++result_.connect_failures[std::to_string(code)];
    }
  }
  return result_.connected == n;
}

// Chooses the chunk for position chunks_sent and moves the turn on by one step, so it must be
// called once per chunk, in order. The result points into the silence or the question's own audio
// and is not the caller's to free. On silence, ends_speech is left as the caller set it.
const uint8_t* ConversationLoad::NextChunk(Conversation& c, bool* ends_speech) {
  if (c.question_chunk < 0) {
    if (c.speak_at_chunk < 0 && c.interrupts) {
      // Speaks over the answer a while after its first byte.
      const int begun = c.answers_begun.load();
      // A change in the count marks a new answer. With barge_in_after_ms at 600 and 20 ms chunks,
      // the question starts 30 chunks after this one.
      if (begun != c.begun_seen) {
        c.begun_seen = begun;
        c.answer_seen_at_chunk = c.chunks_sent;
      }
      if (c.answer_seen_at_chunk >= 0 &&
          (c.chunks_sent - c.answer_seen_at_chunk) * options_.chunk_ms >=
              options_.barge_in_after_ms) {
        c.answer_seen_at_chunk = -1;
        // Due at once: the checks below are passed in this same call, without the usual pause.
        c.speak_at_chunk = c.chunks_sent;
      }
    }
    if (c.speak_at_chunk < 0) {
      // Either an answer has ended or the wait has run out; without the second, one lost answer
      // would leave the conversation silent for the rest of the run.
      const int ended = c.answers_ended.load();
      const bool gave_up = (c.chunks_sent - c.asked_at_chunk) * options_.chunk_ms >=
                           options_.answer_wait_ms;
      if (ended != c.answers_seen || gave_up) {
        c.answers_seen = ended;
        c.speak_at_chunk = c.chunks_sent + options_.pause_after_answer_ms / options_.chunk_ms;
      }
    }
    // Also holds back the first question until the staggered start set in ConnectAll.
    if (c.speak_at_chunk < 0 || c.chunks_sent < c.speak_at_chunk) return silence_.data();
    c.question_chunk = 0;
    c.speak_at_chunk = -1;
    // Goes round the list: index 2 with three questions asks 2, 0, 1, 2. The list must not be
    // empty, as it is the divisor.
    c.question = (c.index + c.questions_asked++) % options_.questions.size();
  }
  const SpokenQuestion& question = options_.questions[c.question];
  // The audio must be a whole number of chunks, at least one: a remainder would not be sent, and a
  // count of 0 would not match the end test below.
  const int64_t question_chunks = static_cast<int64_t>(question.pcm.size() / chunk_bytes_);
  // Speech ends in the one chunk that holds its last byte. With 640-byte chunks and an end at
  // 1280, that is the chunk at 640, not the one at 1280.
  const size_t at = static_cast<size_t>(c.question_chunk) * chunk_bytes_;
  *ends_speech = at < question.speech_end_byte && question.speech_end_byte <= at + chunk_bytes_;
  if (++c.question_chunk == question_chunks) {
    c.question_chunk = -1;
    c.asked_at_chunk = c.chunks_sent;
    // Taken afresh, so an answer that ended while the question was being spoken is not mistaken
    // for its reply.
    c.answers_seen = c.answers_ended.load();
  }
  return reinterpret_cast<const uint8_t*>(question.pcm.data()) + at;
}

// Serves every step-th conversation from first on: with four threads, thread 1 has 1, 5, 9 and so
// on. No two pacers share a conversation, so the pacer fields need no lock.
void ConversationLoad::Pace(size_t first, size_t step, Clock::time_point start,
                            int64_t total_chunks) {
  for (;;) {
    // Negative until the start time, which Stream sets slightly ahead; nothing is due then.
    const int64_t elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    int64_t next_due_us = INT64_MAX;
    for (size_t i = first; i < conversations_.size(); i += step) {
      Conversation& c = *conversations_[i];
      if (!c.connected) continue;
      // Chunk k is due at offset + k * 20 ms; a late pacer catches up.
      const int64_t due = elapsed_us < c.offset_us
                              ? 0
                              : std::min(total_chunks, (elapsed_us - c.offset_us) / chunk_micros_ + 1);
      // With 20 ms chunks, an offset of 5 ms and 46 ms elapsed, due is 41 / 20 + 1 = 3: the chunks
      // of 5, 25 and 45 ms. The count also moves on after a refusal, so a refused chunk is not
      // sent again and the pace holds.
      for (; c.chunks_sent < due; ++c.chunks_sent) {
        bool ends_speech = false;
        const uint8_t* chunk = NextChunk(c, &ends_speech);
        const convsdk::ConvRetCode code =
            c.sdk->SendAudioData(chunk, chunk_bytes_, convsdk::kEncoderNone, 0);
        if (code != convsdk::kSuccess) {
          ++c.sends_refused;
          continue;
        }
        EVP_DigestUpdate(c.uplink_sha, chunk, chunk_bytes_);
        c.uplink_bytes += chunk_bytes_;
        // With 20 ms chunks and a picture every 500 ms, the first goes after chunk 24 and the next
        // after chunk 49.
        if (!picture_update_.empty() && options_.picture_every_ms > 0 &&
            (c.chunks_sent + 1) * options_.chunk_ms % options_.picture_every_ms == 0) {
          c.sdk->UpdateMessage(picture_update_.c_str());
        }
        if (ends_speech) {
          // The chunk left now; its voiced audio ended this long before its end.
          const size_t end = options_.questions[c.question].speech_end_byte;
          // With 640-byte chunks and speech ending at byte 1000, 360 bytes of the last chunk are
          // voiced and 280 follow: 8.75 ms at 32 bytes per ms. The outer remainder turns a full
          // chunk into 0.
          const size_t after_speech = (chunk_bytes_ - end % chunk_bytes_) % chunk_bytes_;
          // Stored before the time: the delivery thread reads the time first, and on finding one
          // must also find its question.
          c.asked = static_cast<int>(c.question);
          c.speech_end_us =
              MonotonicMicros() - static_cast<int64_t>(after_speech * 1000 / kBytesPerMs);
        }
      }
      if (c.chunks_sent < total_chunks) {
        next_due_us = std::min(next_due_us, c.offset_us + c.chunks_sent * chunk_micros_);
      }
    }
    // No conversation has a chunk left to send, so this pacer is done.
    if (next_due_us == INT64_MAX) return;
    // Wake at most every millisecond: finer wakes cost more than they pace.
    const int64_t wake_us = std::max(next_due_us, elapsed_us + 1000);
    std::this_thread::sleep_until(start + std::chrono::microseconds(wake_us));
  }
}

// Runs the pacers for the given time and calls sample on the calling thread about every 200 ms
// meanwhile. Call it after ConnectAll, since conversations that are not connected are skipped.
void ConversationLoad::Stream(double seconds, const std::function<void()>& sample) {
  const int64_t total_chunks = static_cast<int64_t>(seconds * 1e6) / chunk_micros_;
  // The short lead lets the pacer threads start before the first chunk is due.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
  g_measuring = true;
  std::vector<std::thread> pacers;
  const size_t step = static_cast<size_t>(std::max(1, options_.pacer_threads));
  std::atomic<int> running{static_cast<int>(step)};
  for (size_t t = 0; t < step; ++t) {
    pacers.emplace_back([this, t, step, start, total_chunks, &running] {
      Pace(t, step, start, total_chunks);
      --running;
    });
  }
  while (running > 0) {
    sample();
    // Waits in steps of 10 ms so that the end of the pacers is noticed soon, not after a full
    // interval.
    for (int i = 0; i < 20 && running > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (std::thread& pacer : pacers) pacer.join();
  g_measuring = false;
  // With nothing to pace, the threads can finish before the start time; the time is then 0, not
  // negative.
  result_.stream_seconds =
      std::max(0.0, std::chrono::duration<double>(Clock::now() - start).count());
  for (const auto& c : conversations_) {
    // chunks_sent counts attempts, so the refused ones come off.
    result_.audio_chunks_sent += static_cast<uint64_t>(c->chunks_sent) - c->sends_refused;
    result_.audio_sends_refused += c->sends_refused;
  }
  result_.audio_bytes_sent = result_.audio_chunks_sent * chunk_bytes_;
}

// The order matters: disconnect all, wait for the last events, destroy, and only then read what
// the callbacks wrote.
void ConversationLoad::FinishAll() {
  if (conversations_.empty()) return;
  ParallelFor(static_cast<int>(conversations_.size()), options_.connect_threads, [&](int i) {
    Conversation& c = *conversations_[static_cast<size_t>(i)];
    if (c.connected) c.sdk->Disconnect();
  });
  // `stopped` is the service's last event: once it is delivered, so is
  // every answer byte before it.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& c : conversations_) {
    // A failure also ends the wait, as completion may not follow it. The 10 s deadline is shared
    // by the whole list, so many stuck conversations cost no more than one.
    while (c->connected && !c->completed && c->failed_events == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ParallelFor(static_cast<int>(conversations_.size()), options_.connect_threads, [&](int i) {
    Conversation& c = *conversations_[static_cast<size_t>(i)];
    // Also done where Connect failed; the pointer is null only where creation itself failed.
    if (c.sdk != nullptr) c.sdk->DestroyConversation();
    c.sdk = nullptr;
  });
  // No callback runs any more: the delivery threads' state is ours now.
  for (const auto& c : conversations_) {
    result_.events += c->events;
    result_.latencies_us.insert(result_.latencies_us.end(), c->latencies_us.begin(),
                                c->latencies_us.end());
    result_.answers.insert(result_.answers.end(), c->answers.begin(), c->answers.end());
    // An answer still open here had no completion event, so it is counted as cut and is not among
    // the answers.
    result_.answers_cut += c->in_answer ? 1 : 0;
    result_.failed_events += c->failed_events;
    for (const auto& entry : c->failure_codes) result_.failure_codes[entry.first] += entry.second;
    result_.failure_after_loss_us = std::max(result_.failure_after_loss_us, c->failure_after_loss_us);
    result_.completed += c->completed ? 1 : 0;
    result_.disconnects += c->disconnects;
    result_.reconnects += c->reconnects;
    result_.interrupts_accepted += c->interrupts_accepted;
    result_.interrupts_denied += c->interrupts_denied;
    result_.resume_us.insert(result_.resume_us.end(), c->resume_us.begin(), c->resume_us.end());
    if (c->connected) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_DigestFinal_ex(c->uplink_sha, digest, &size);
      result_.uplinks.push_back({c->task_id, c->uplink_bytes, Hex(digest, size)});
    }
  }
  // Frees the digests and makes a second call return at once, so nothing is added to the results
  // twice.
  conversations_.clear();
}

}  // namespace zorvikbench
