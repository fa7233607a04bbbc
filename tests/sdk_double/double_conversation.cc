// A libconversation.so that plays a scripted scenario instead of talking to a
// service, and records every call it receives (see script.cc, call_record.h).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_record.h"
#include "conversation.h"
#include "event_names.h"
#include "script.h"

namespace convsdk {

namespace {

using sdkdouble::Record;
using sdkdouble::Script;
using sdkdouble::Step;

// Plays a scenario to the application through the Conversation interface. A successful Connect
// starts a thread that walks the steps: it sleeps, waits for a number of application calls, or
// hands an event or log line to the callbacks. Calls from the application are recorded and counted
// under mu_, and wake a waiting step through cv_. The lock is released around callbacks, so they
// may call back into the conversation. Disconnect and DestroyConversation stop the thread, but the
// object itself stays alive.
const Script& TheScript() {
  static const Script script = sdkdouble::LoadScriptFromEnvironment();
  return script;
}

// Threads of the whole process (the application's and the double's), from
// /proc; 0 where it cannot be read.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 8 skips "Threads:", and atoi skips the blanks before the number.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

uint32_t Fnv1a(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  // The 32-bit product wraps on overflow, as FNV-1a intends. With size 0 the data pointer is not
  // touched and the start value is returned.
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Lives on Deliver's stack, so the application may use it only during the callback. It refers to
// the step instead of copying it, which works because the script is static.
class DoubleEvent : public ConvEvent {
 public:
  explicit DoubleEvent(const Step& step) : step_(step) {
    for (int i = 0; i < step.bytes; ++i) {
      // Bytes count up from fill and wrap at 256: fill 254 with 4 bytes gives 254, 255, 0, 1.
      payload_.push_back(static_cast<unsigned char>((step.fill + i) & 0xFF));
    }
  }
  ConvEventType GetMsgType() const override { return static_cast<ConvEventType>(step_.type); }
  const char* GetMsgTypeString(int type) const override {
    return EventTypeName(type == -1 ? step_.type : type);
  }
  const char* GetTaskId() const override { return step_.task_id.c_str(); }
  const char* GetDialogId() const override { return step_.dialog_id.c_str(); }
  const char* GetRoundId() const override { return step_.round_id.c_str(); }
  const char* GetAllResponse() const override { return step_.response.c_str(); }
  int GetDialogStateChanged() const override { return step_.state; }
  int GetBinaryDataSize() const override { return static_cast<int>(payload_.size()); }
  std::vector<unsigned char> GetBinaryData() const override { return payload_; }

 private:
  const Step& step_;
  std::vector<unsigned char> payload_;
};

class DoubleConversation : public Conversation {
 public:
  DoubleConversation(int index, ConversationCallbackMethod callback,
                     EventTrackCallbackMethod log_callback, void* user_data)
      : index_(index), callback_(callback), log_callback_(log_callback), user_data_(user_data) {}

  ConvRetCode Connect(const char* init_params) override {
    std::unique_lock<std::mutex> lock(mu_);
    Json::Value entry = Entry("connect");
    entry["text"] = init_params ? Json::Value(init_params) : Json::Value();
    if (!Accept(std::move(entry))) return kInvalidState;
    const int result = TheScript().connect_result;
    // Assigning to a joinable std::thread would end the process, so a repeated Connect leaves a
    // running scenario alone. The new thread needs mu_ for its first step, so no event arrives
    // before this call is done with the lock.
    if (result == kSuccess && !script_thread_.joinable()) {
      script_thread_ = std::thread([this] { RunScript(); });
    }
    return static_cast<ConvRetCode>(result);
  }

  ConvRetCode Disconnect() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!Accept(Entry("disconnect"))) return kInvalidState;
    StopScript(lock);
    return static_cast<ConvRetCode>(TheScript().disconnect_result);
  }

  ConvRetCode DestroyConversation() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!Accept(Entry("destroy"))) return kInvalidState;
    StopScript(lock);
    // Set after StopScript, which releases mu_ while it joins, so calls that a callback still
    // makes meanwhile are recorded as ordinary ones.
    destroyed_ = true;
    // Kept, never freed: a call through a stale pointer is then recorded as a
    // violation instead of being undefined behaviour.
    return kSuccess;
  }

  const char* GetVersion() const override { return TheScript().version.c_str(); }

  ConvRetCode SendAudioData(const uint8_t* data, size_t data_size, EncoderType encoder_type,
                            uint64_t timestamp_ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    // An empty buffer does not count as silence; otherwise the scan stops at the first non-zero
    // byte.
    bool zero = data_size > 0;
    for (size_t i = 0; i < data_size && zero; ++i) zero = data[i] == 0;
    Json::Value entry = Entry("audio");
    entry["size"] = static_cast<Json::UInt64>(data_size);
    entry["zero"] = zero;
    entry["sum"] = Fnv1a(data, data_size);
    entry["encoder"] = static_cast<int>(encoder_type);
    entry["ts"] = static_cast<Json::UInt64>(timestamp_ms);
    if (!Accept(std::move(entry))) return kInvalidState;
    // Accept has already notified the script thread, but that thread cannot test the counters
    // until mu_ is released, so it sees this increment.
    ++audio_;
    if (zero) ++silence_;
    return kSuccess;
  }

  ConvRetCode SetAction(ConvAction action, const uint8_t* data, size_t data_size) override {
    std::unique_lock<std::mutex> lock(mu_);
    Json::Value entry = Entry("action");
    entry["action"] = static_cast<int>(action);
    entry["data_null"] = data == nullptr;
    entry["size"] = static_cast<Json::UInt64>(data_size);
    if (!Accept(std::move(entry))) return kInvalidState;
    ++actions_[action];
    // This call's own number, since Accept has just counted it. If it is call 5, a scenario parked
    // at 4 has not looked at it yet; parked at 5 or later, it has delivered what the call set off.
    const uint64_t seq = calls_;
    if (action == kStartHumanSpeech || action == kStopHumanSpeech) {
      // A speech action returns once the events that answer it were delivered,
      // that is once the scenario waits for something else or is over.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] {
        return !script_thread_.joinable() || script_done_ || stopping_ || parked_at_ >= seq;
      });
    }
    // An action without a scripted result returns 0.
    auto it = TheScript().action_results.find(action);
    return static_cast<ConvRetCode>(it == TheScript().action_results.end() ? 0 : it->second);
  }

  ConvRetCode SendResponseData(const char* json) override {
    std::unique_lock<std::mutex> lock(mu_);
    Json::Value entry = Entry("response_data");
    entry["text"] = json ? Json::Value(json) : Json::Value();
    if (!Accept(std::move(entry))) return kInvalidState;
    ++video_connects_;
    return kSuccess;
  }

  ConvRetCode UpdateMessage(const char* json) override {
    std::unique_lock<std::mutex> lock(mu_);
    Json::Value entry = Entry("update_message");
    entry["text"] = json ? Json::Value(json) : Json::Value();
    if (!Accept(std::move(entry))) return kInvalidState;
    ++frames_;
    return kSuccess;
  }

 private:
  Json::Value Entry(const char* call) const {
    Json::Value entry;
    entry["call"] = call;
    entry["conv"] = index_;
    return entry;
  }

  // Records the call, or a violation when the conversation was destroyed.
  // Requires mu_.
  bool Accept(Json::Value entry) {
    // The call is still recorded, for example as "violation:audio", but the caller gets
    // kInvalidState and its counter does not move.
    if (destroyed_) {
      entry["violation"] = "call after DestroyConversation";
      entry["call"] = "violation:" + entry["call"].asString();
    }
    Record(std::move(entry));
    ++calls_;
    cv_.notify_all();
    return !destroyed_;
  }

  // Expects mu_ held through `lock` and returns with it held again.
  void StopScript(std::unique_lock<std::mutex>& lock) {
    stopping_ = true;
    cv_.notify_all();
    // A callback runs on the script thread, which cannot join itself. In that case the flag alone
    // ends the scenario, before its next step.
    if (script_thread_.joinable() && script_thread_.get_id() != std::this_thread::get_id()) {
      // The script thread needs mu_ to see stopping_ and finish, so joining with the lock held
      // would deadlock.
      lock.unlock();
      script_thread_.join();
      lock.lock();
    }
  }

  // Requires mu_. Totals run from the creation of the conversation, so waiting for 2 audio calls
  // after a wait for 1 needs just one more. Any other name counts the calls of step.action.
  int Count(const Step& step) {
    if (step.what == "audio") return audio_;
    if (step.what == "silence") return silence_;
    if (step.what == "frames") return frames_;
    if (step.what == "video_connect") return video_connects_;
    return actions_[step.action];
  }

  void RunScript() {
    const Script& script = TheScript();
    for (const Step& step : script.steps) {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) break;
      if (step.kind == Step::kSleep) {
        cv_.wait_for(lock, std::chrono::milliseconds(step.ms), [&] { return stopping_; });
      } else if (step.kind == Step::kWait) {
        // Fixed once per step, so unrelated calls that wake the wait do not extend it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(script.wait_timeout_ms);
        bool timed_out = false;
        while (!stopping_ && !timed_out && Count(step) < step.count) {
          // Tells SetAction that the calls up to this number were considered and the scenario
          // still has to wait.
          parked_at_ = calls_;
          cv_.notify_all();
          // The count is tested again at the deadline, so a call that arrived just in time still
          // satisfies the step.
          timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
                      Count(step) < step.count;
        }
        if (timed_out) {
          Json::Value entry = Entry("script_timeout");
          entry["wait"] = step.what;
          Record(std::move(entry));
          // A timeout ends the whole scenario; later steps are not played.
          break;
        }
      } else {
        // A callback that calls this conversation locks mu_ on this same thread, which would
        // deadlock if it were still held.
        lock.unlock();
        Deliver(step);
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Also lets a waiting speech action return when no further wait step will park.
    script_done_ = true;
    cv_.notify_all();
  }

  void Deliver(const Step& step) {
    if (step.kind == Step::kLog) {
      if (log_callback_) log_callback_(static_cast<ConvLogLevel>(step.level), step.text.c_str(), user_data_);
      return;
    }
    Json::Value entry = Entry("event");
    entry["type"] = step.type;
    entry["state"] = step.state;
    entry["threads"] = ProcessThreads();  // as the event is handed over
    // Recorded before the callback, so calls made inside it follow the event in the record.
    Record(std::move(entry));
    DoubleEvent event(step);
    callback_(&event, user_data_);
  }

  const int index_;
  const ConversationCallbackMethod callback_;
  const EventTrackCallbackMethod log_callback_;
  void* const user_data_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread script_thread_;
  bool stopping_ = false;
  bool destroyed_ = false;
  bool script_done_ = false;
  uint64_t calls_ = 0;      // calls accepted so far
  uint64_t parked_at_ = 0;  // calls_ when the scenario last found nothing to do
  int audio_ = 0, silence_ = 0, frames_ = 0, video_connects_ = 0;
  // Number of calls per action value.
  std::map<int, int> actions_;
};

std::mutex g_create_mutex;
int g_created = 0;

}  // namespace

Conversation* Conversation::CreateConversation(ConversationCallbackMethod callback,
                                               EventTrackCallbackMethod log_callback,
                                               void* user_data) {
  std::lock_guard<std::mutex> lock(g_create_mutex);
  // Taken even when creation fails, so the numbers follow the create calls, starting at 0.
  const int index = g_created++;
  Json::Value entry;
  entry["call"] = "create";
  entry["conv"] = index;
  entry["log_callback"] = log_callback != nullptr;
  entry["user_data_null"] = user_data == nullptr;
  const bool fails = TheScript().create_fails || callback == nullptr;
  entry["result_null"] = fails;
  Record(std::move(entry));
  if (fails) return nullptr;
  // Deliberately never deleted; see DestroyConversation.
  static std::vector<DoubleConversation*>* const all = new std::vector<DoubleConversation*>;
  all->push_back(new DoubleConversation(index, callback, log_callback, user_data));
  return all->back();
}

}  // namespace convsdk
