// N conversations on the SDK against one service: connect them all, stream
// microphone audio on every one in real time, take the answers, end them.
// Each conversation takes turns as a user would: it asks a question, keeps
// the microphone open (silence) until the answer has played, pauses, and
// asks the next one of its list.
#ifndef ZORVIK_BENCH_LOAD_CONVERSATION_LOAD_H_
#define ZORVIK_BENCH_LOAD_CONVERSATION_LOAD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorvikbench {

// A spoken question: 16 kHz 16-bit mono, a whole number of chunks.
struct SpokenQuestion {
  std::string name;  // its file's stem
  std::string pcm;
  size_t speech_end_byte = 0;  // where the last voiced audio ends
  // The intent the service should hear ("rejected": off-topic speech); empty
  // when not known.
  std::string intent;
};

struct LoadOptions {
  std::string url;
  std::string api_key;
  std::string task_prefix;  // task ids are <prefix><index>
  int conversations = 10;
  // The spoken questions, asked in turn (conversation i starts at the i-th).
  std::vector<SpokenQuestion> questions;
  // The user's pause between the end of an answer and the next question.
  int pause_after_answer_ms = 500;
  // A question whose answer has not ended by then is asked again.
  int answer_wait_ms = 15000;
  // A JPEG sent once as the camera's picture after connecting (none when
  // empty): the answers then describe it.
  std::string picture_base64;
  // Then again every this many ms of streaming, as a camera sends it (0:
  // once). The same bytes every time.
  int picture_every_ms = 0;
  // This share of the conversations (in percent) speaks over every answer:
  // the question again, this long after the answer's first byte.
  int barge_in_percent = 0;
  // (The service tells speech from the answer's echo once it has heard the
  // echo for a second or so: earlier speech is heard from then on.)
  int barge_in_after_ms = 1300;
  int connect_threads = 8;
  int pacer_threads = 2;
  int chunk_ms = 20;  // audio per SendAudioData call
};

// One answer as the callback received it.
struct ReceivedAnswer {
  std::string task_id;
  std::string round_id;
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of the bytes in the order received
  bool interrupted = false;  // the service's record: the user's speech cut it
  // The service's record: cut for another reason (`stop`, a failure, or a
  // client gone before it acknowledged the answer whole).
  bool cut = false;
  // CLOCK_MONOTONIC, microseconds: when the last voiced audio of the question
  // it answers left (0: none measured), and when its first byte arrived.
  int64_t speech_end_us = 0;
  int64_t first_byte_us = 0;
  // The client's: the question that answer follows (an index into
  // LoadOptions::questions; -1: none measured).
  int question = -1;
};

// The microphone audio one conversation's SendAudioData took.
struct SentUplink {
  std::string task_id;
  uint64_t bytes = 0;
  std::string sha256;
};

struct LoadResult {
  int connected = 0;
  std::map<std::string, int> connect_failures;  // why (Connect's return code) -> how many
  double connect_seconds = 0;
  double stream_seconds = 0;
  uint64_t audio_chunks_sent = 0;
  uint64_t audio_bytes_sent = 0;
  uint64_t audio_sends_refused = 0;
  uint64_t events = 0;
  std::vector<int64_t> latencies_us;  // service send to callback entry
  std::vector<ReceivedAnswer> answers;
  int answers_cut = 0;      // still arriving when the run ended
  int failed_events = 0;    // kConversationFailed
  std::map<std::string, int> failure_codes;  // its code -> how many
  // The longest from a kConnectionDisconnected to the kConversationFailed
  // that ended its conversation.
  int64_t failure_after_loss_us = 0;
  int completed = 0;        // kConversationCompleted after Disconnect
  int disconnects = 0;      // kConnectionDisconnected
  int reconnects = 0;       // kConnectionConnected
  int interrupts_accepted = 0;  // kVoiceInterruptAccepted
  int interrupts_denied = 0;    // kVoiceInterruptDenied
  // From each kConnectionDisconnected to the kConnectionConnected after it.
  std::vector<int64_t> resume_us;
  std::vector<SentUplink> uplinks;
};

// A client that runs the load: the SDK in this process, or another one in
// a child process (pid() then names it, for its CPU and memory).
class LoadClient {
 public:
  virtual ~LoadClient() = default;
  // Readies the client before its idle memory is taken; false with `error`.
  virtual bool Prepare(std::string* /*error*/) { return true; }
  virtual bool ConnectAll() = 0;
  virtual void Stream(double seconds, const std::function<void()>& sample) = 0;
  virtual void FinishAll() = 0;
  virtual const LoadResult& result() const = 0;
  // Why the run could not be made ("" when it could).
  virtual std::string error() const { return ""; }
  virtual pid_t pid() const { return 0; }  // 0: this process
};

class ConversationLoad : public LoadClient {
 public:
  static constexpr size_t kBytesPerMs = 32;  // 16 kHz, 16-bit, mono

  explicit ConversationLoad(LoadOptions options);
  ~ConversationLoad() override;  // ends whatever is still open
  ConversationLoad(const ConversationLoad&) = delete;
  ConversationLoad& operator=(const ConversationLoad&) = delete;

  // Creates and connects every conversation; true when all connected.
  bool ConnectAll() override;

  // Streams on every connected conversation for `seconds`, each paced
  // against the clock; `sample` runs on the calling thread about every
  // 200 ms meanwhile.
  void Stream(double seconds, const std::function<void()>& sample) override;

  // Disconnects all, waits (bounded) until each delivered its last event,
  // destroys them.
  void FinishAll() override;

  const LoadResult& result() const override { return result_; }

 private:
  struct Conversation;

  void Pace(size_t first, size_t step, std::chrono::steady_clock::time_point start,
            int64_t total_chunks);
  // The audio of `c`'s next chunk: the question's or silence.
  // `ends_speech` is set when it holds the end of the question's voiced audio.
  const uint8_t* NextChunk(Conversation& c, bool* ends_speech);

  LoadOptions options_;
  const size_t chunk_bytes_;
  const int64_t chunk_micros_;
  const std::vector<uint8_t> silence_;  // one chunk
  std::string picture_update_;          // the picture's update_info; empty: none
  std::vector<std::unique_ptr<Conversation>> conversations_;
  LoadResult result_;
};

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_CONVERSATION_LOAD_H_
