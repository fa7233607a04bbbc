// zorvikDemo: plays one spoken user turn per conversation instance against the
// dialog service, with a recorded file as the microphone and a JPEG as the
// camera, and stores the spoken answers per task and round.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conv_code.h"
#include "conv_constants.h"
#include "conv_event.h"
#include "conversation.h"
#include "conversation_utils.h"

namespace {

// ---------------------------------------------------------------------------
// Settings records
// ---------------------------------------------------------------------------

// The local service listens here unless told otherwise (see zorvik-service).
const char kDefaultServerUrl[] = "wss://localhost:18443/api-ws/v1/inference";
const char kDefaultModel[] = "multimodal-dialog";

struct SdkConfig {
  std::string api_key;
  std::string app_id = "empty_app_id";
  std::string workspace_id = "empty_workspace_id";
  std::string model = kDefaultModel;
  std::string url = kDefaultServerUrl;
  std::string mode = "full_duplex";
  std::string workspace_path;
  std::string dialog_id;
  std::string task_id;
  std::string log_level = "info";
  std::string debug_path;
  int32_t up_sr = -1;
  std::string up_aformat = "raw-opus";
  int32_t down_sr = 24000;
  std::string down_aformat = "opus";
  int32_t down_transmit_rate_limit = -1;
  int32_t down_frame_size = -1;
  int32_t down_bitrate = 0;
};

struct DemoConfig {
  std::string mic_fpath;
  std::string jpeg_fpath;
  std::string output_path;
  bool simple_log = false;
  bool enable_message_callback = false;
  uint32_t thread_count = 1;
  std::atomic<bool> should_exit{false};
};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handlers need a lock-free stop flag");

SdkConfig g_sdk_config;
DemoConfig g_demo_config;

// Guards the one-time generation of the task id that all instances share.
std::mutex g_task_id_mutex;

// ---------------------------------------------------------------------------
// Instance record
// ---------------------------------------------------------------------------

struct ParamCallBack {
  std::string user_info;
  std::atomic<convsdk::Conversation*> conversation{nullptr};
  std::string task_id;
  std::string round_id;
  size_t binary_index = 0;
  size_t binary_bytes = 0;
  timeval output_start{};
  std::atomic<bool> exit{false};
  std::atomic<bool> thread_done{true};
  std::atomic<convsdk::ConvEvent::ConvEventType> cur_event_type{
      convsdk::ConvEvent::kConversationInvalid};
  std::atomic<bool> listening{false};
  std::atomic<bool> first_listening{true};
  std::atomic<convsdk::ConvDialogState> cur_dialog_state{convsdk::kDialogInvalid};
  // Signs of an answer: responding states and completed outputs. An answer
  // that begins and ends within one of the audio thread's pauses leaves
  // cur_dialog_state at listening again; this count still shows that the turn
  // was answered, while a dialog that only bounces back to listening (the
  // sound was not speech) leaves it unchanged.
  std::atomic<uint64_t> answer_signs{0};
  // The instance could not create or connect its conversation, or the
  // conversation failed: the run's exit status reports it.
  std::atomic<bool> failed{false};

  // Frame and action threads that may still use the record or the
  // conversation. Raised before such a thread starts, lowered as its last act.
  std::atomic<int> live_helpers{0};
  // Set by the worker before it waits for live_helpers to reach 0; from then
  // on no helper thread starts (see StartHelperThread).
  std::atomic<bool> helpers_closed{false};
  // A thread of this instance could not be started.
  std::atomic<bool> start_failed{false};
  // Action threads report in the order of their events: each waits for its
  // ticket. The handler alone hands out tickets, and holds back while
  // kMaxPendingActions of them are still pending.
  uint64_t action_tickets = 0;
  std::atomic<uint64_t> actions_done{0};
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Writes one whole line with a single insertion, so that the lines of the
// instances' threads never interleave within a line.
template <typename... Parts>
void WriteLine(std::ostream& out, const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  line << '\n';
  out << line.str() << std::flush;
}

template <typename... Parts>
void PrintLine(const Parts&... parts) {
  WriteLine(std::cout, parts...);
}

template <typename... Parts>
void PrintErrorLine(const Parts&... parts) {
  WriteLine(std::cerr, parts...);
}

// usleep that resumes after a signal, so that a pause is as long as asked.
void PauseMicros(useconds_t micros) {
  timespec left{static_cast<time_t>(micros / 1000000),
                static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const char* SafeText(const char* text) { return text ? text : ""; }

bool IsPushToTalk(const std::string& mode) {
  return mode == "push_to_talk" || mode == "push2talk";
}

// An id from the service names a folder or file only when it cannot step out
// of the output folder.
bool IsFitForPath(const std::string& id) {
  return id.find('/') == std::string::npos && id != "." && id != "..";
}

// Starts `body` on a detached thread that counts as a helper of the instance
// until its last act. False, with nothing started, once the worker has closed
// the instance to helpers or when the system refuses the thread.
template <typename Body>
bool StartHelperThread(ParamCallBack* tst, Body body) {
  // Raised before helpers_closed is tested, while the worker sets it before it
  // reads the count: either the worker sees this helper or the helper sees the
  // instance closed (both sequentially consistent).
  tst->live_helpers.fetch_add(1);
  if (tst->helpers_closed) {
    tst->live_helpers.fetch_sub(1);
    return false;
  }
  try {
    std::thread([tst, body] {
      body();
      tst->live_helpers.fetch_sub(1);  // last act: the record may go now
    }).detach();
  } catch (const std::exception& e) {
    tst->live_helpers.fetch_sub(1);
    tst->start_failed = true;
    PrintErrorLine("cannot start a thread: ", e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Signal handlers
// ---------------------------------------------------------------------------

void WriteFromSignal(const char* text, size_t size) {
  const int saved_errno = errno;
  ssize_t ignored = write(STDOUT_FILENO, text, size);
  (void)ignored;
  errno = saved_errno;
}

void SignalHandlerInt(int signo) {
  (void)signo;
  static const char kMessage[] = "\nget interrupt mesg\n\n";
  WriteFromSignal(kMessage, sizeof(kMessage) - 1);
  g_demo_config.should_exit.store(true);
}

void SignalHandlerQuit(int signo) {
  (void)signo;
  static const char kMessage[] = "\nget quit mesg\n\n";
  WriteFromSignal(kMessage, sizeof(kMessage) - 1);
  g_demo_config.should_exit.store(true);
}

// ---------------------------------------------------------------------------
// Video uplink
// ---------------------------------------------------------------------------

std::string WriteCompact(const Json::Value& root) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

int SendConnectVideoCommand(convsdk::Conversation* conversation) {
  Json::Value root;
  Json::Value parameters;
  Json::Value biz_params;
  Json::Value videos(Json::arrayValue);
  Json::Value command;
  root["type"] = "prompt";
  command["action"] = "connect";
  command["type"] = "voicechat_video_channel";
  videos.append(command);
  biz_params["videos"] = videos;
  parameters["biz_params"] = biz_params;
  root["parameters"] = parameters;
  const std::string text = WriteCompact(root);
  if (conversation != nullptr) conversation->SendResponseData(text.c_str());
  return 0;
}

int SendVideoFrame(std::string path, convsdk::Conversation* conversation) {
  if (path.empty()) {
    PrintLine("jpeg path is empty");
    return -1;
  }
  std::string base64_content;
  {
    convsdk::ConversationUtils utils;
    base64_content = utils.Base64EncodeFromFilePath(path);
  }
  PrintLine("base64_content has ", base64_content.size(), "bytes");
  if (!base64_content.empty()) {
    Json::Value root;
    Json::Value parameters;
    Json::Value images(Json::arrayValue);
    Json::Value image;
    image["type"] = "base64";
    image["value"] = base64_content;
    image["width"] = 480;
    image["height"] = 720;
    images.append(image);
    parameters["images"] = images;
    root["type"] = "update_info";
    root["parameters"] = parameters;
    const std::string text = WriteCompact(root);
    conversation->UpdateMessage(text.c_str());
  }
  return 0;
}

void* SendVideoFrameThread(void* arg) {
  auto* tst = static_cast<ParamCallBack*>(arg);
  if (tst == nullptr || tst->conversation.load() == nullptr) {
    PrintErrorLine("conversation is nullptr.");
    return nullptr;
  }
  if (g_demo_config.jpeg_fpath.empty()) return nullptr;
  while (!tst->thread_done) {
    convsdk::Conversation* conversation = tst->conversation.load();
    if (conversation == nullptr) break;
    SendVideoFrame(g_demo_config.jpeg_fpath, conversation);
    PauseMicros(500000);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Audio uplink and action threads
// ---------------------------------------------------------------------------

constexpr size_t kChunkBytes = 3200;

bool StopRequested(const ParamCallBack* tst) {
  return tst->exit || g_demo_config.should_exit;
}

bool DialogReady(const ParamCallBack* tst) {
  const convsdk::ConvDialogState state = tst->cur_dialog_state;
  return state == convsdk::kDialogListening || state == convsdk::kDialogIdle;
}

void WaitForReadyDialog(const ParamCallBack* tst) {
  while (!DialogReady(tst) && !StopRequested(tst)) PauseMicros(10000);
}

// The dialog listens still, and no answer has been seen since `mark` was
// taken from answer_signs.
bool StillListening(const ParamCallBack* tst, uint64_t mark) {
  return tst->cur_dialog_state == convsdk::kDialogListening && tst->answer_signs.load() == mark;
}

enum class TurnEnd {
  kFinished,  // go on with the thread's last steps
  kRefused,   // a push-to-talk action was refused: end at once
};

// Streams the file while the dialog listens; returns false when the
// conversation vanished before a send.
bool StreamMicFile(ParamCallBack* tst, uint8_t (&data)[kChunkBytes]) {
  std::ifstream fs(g_demo_config.mic_fpath, std::ios::in | std::ios::binary);
  if (!fs.is_open()) return true;
  while (!fs.eof() && tst->listening && !StopRequested(tst)) {
    fs.read(reinterpret_cast<char*>(data), kChunkBytes);
    const std::streamsize nlen = fs.gcount();
    if (nlen <= 0) break;
    convsdk::Conversation* conversation = tst->conversation.load();
    if (conversation == nullptr) return false;
    conversation->SendAudioData(data, static_cast<size_t>(nlen), convsdk::kEncoderNone, 0);
    PauseMicros(100000);
  }
  fs.close();
  PrintLine("Send asr file finish.");
  return true;
}

// Sends a speech action; false when the conversation is gone or refuses.
bool SendSpeechAction(ParamCallBack* tst, convsdk::ConvAction action, bool* vanished) {
  convsdk::Conversation* conversation = tst->conversation.load();
  if (conversation == nullptr) {
    *vanished = true;
    return false;
  }
  return conversation->SetAction(action, nullptr, 0) == convsdk::kSuccess;
}

// The user's turn from the ready dialog to the end of the answer.
TurnEnd PlayUserTurn(ParamCallBack* tst) {
  uint8_t data[kChunkBytes];
  const bool push_to_talk = IsPushToTalk(g_sdk_config.mode);
  bool vanished = false;

  WaitForReadyDialog(tst);
  PauseMicros(5000000);
  WaitForReadyDialog(tst);
  const uint64_t turn_mark = tst->answer_signs.load();

  if (push_to_talk && !SendSpeechAction(tst, convsdk::kStartHumanSpeech, &vanished)) {
    return vanished ? TurnEnd::kFinished : TurnEnd::kRefused;
  }
  if (!StreamMicFile(tst, data)) return TurnEnd::kFinished;

  if (push_to_talk) {
    if (!SendSpeechAction(tst, convsdk::kStopHumanSpeech, &vanished)) {
      return vanished ? TurnEnd::kFinished : TurnEnd::kRefused;
    }
    while (StillListening(tst, turn_mark) && !StopRequested(tst)) {
      PauseMicros(20000);
    }
  } else {
    std::memset(data, 0, sizeof(data));
    while (StillListening(tst, turn_mark) && !StopRequested(tst)) {
      convsdk::Conversation* conversation = tst->conversation.load();
      if (conversation == nullptr) return TurnEnd::kFinished;
      conversation->SendAudioData(data, sizeof(data), convsdk::kEncoderNone, 0);
      PauseMicros(100000);
    }
  }

  WaitForReadyDialog(tst);
  tst->exit = true;
  return TurnEnd::kFinished;
}

void* ChatThread(void* arg) {
  auto* tst = static_cast<ParamCallBack*>(arg);
  tst->thread_done = false;

  while (tst->conversation.load() == nullptr && !StopRequested(tst)) PauseMicros(10000);

  if (tst->conversation.load() == nullptr) {
    PauseMicros(50000);
  } else if (PlayUserTurn(tst) == TurnEnd::kRefused) {
    tst->thread_done = true;
    return nullptr;
  }

  if (g_demo_config.should_exit) tst->exit = true;
  tst->thread_done = true;
  // The record and the conversation are not touched from here on.
  PauseMicros(600000);
  return nullptr;
}

// `event_type` is the value of cur_event_type when the thread was started, so
// that a later output event cannot change what this thread reports.
void* ActionThread(void* arg, int event_type) {
  auto* tst = static_cast<ParamCallBack*>(arg);
  convsdk::Conversation* conversation = tst ? tst->conversation.load() : nullptr;
  if (conversation == nullptr) {
    PrintErrorLine("conversation is nullptr.");
    return nullptr;
  }
  if (event_type == convsdk::ConvEvent::kDataOutputStarted) {
    PrintLine("conversation set kDataOutputStarted ->");
    conversation->SetAction(convsdk::kPlayerStarted, nullptr, 0);
  } else if (event_type == convsdk::ConvEvent::kDataOutputCompleted) {
    PrintLine("conversation set kPlayerStopped ->");
    conversation->SetAction(convsdk::kPlayerStopped, nullptr, 0);
  }
  return nullptr;
}

// Action threads of one instance that may be pending at once. At the bound the
// event handler waits before it starts another, so that a flood of output
// events holds back the SDK's delivery, and through it the peer, instead of
// piling up threads.
constexpr uint64_t kMaxPendingActions = 2;

void StartActionThread(ParamCallBack* tst) {
  const int event_type = tst->cur_event_type;
  const uint64_t ticket = tst->action_tickets;
  // Each pending thread makes one call that does not wait, so this ends.
  while (ticket - tst->actions_done.load() >= kMaxPendingActions) PauseMicros(1000);
  const bool started = StartHelperThread(tst, [tst, event_type, ticket] {
    // The previous action thread makes one call that does not wait, so this
    // wait is short and always ends.
    while (tst->actions_done.load() != ticket) PauseMicros(1000);
    ActionThread(tst, event_type);
    tst->actions_done.store(ticket + 1);
  });
  if (started) ++tst->action_tickets;
}

// ---------------------------------------------------------------------------
// Event handler
// ---------------------------------------------------------------------------

int64_t MillisOf(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

void PrintThroughput(ParamCallBack* tst) {
  timeval output_end{};
  gettimeofday(&output_end, nullptr);
  const int64_t elapsed = MillisOf(output_end) - MillisOf(tst->output_start);
  // A wall clock that stepped back gives no duration rather than a wrapped one.
  const uint64_t output_duration_ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  const uint64_t output_bytes_per_s =
      output_duration_ms == 0 ? 0 : tst->binary_bytes * 1000 / output_duration_ms;
  PrintLine(" --- Recv ", tst->binary_bytes, "bytes during ", output_duration_ms, "ms, and ",
            output_bytes_per_s, "bytes/sec ---");
}

void StoreAudioChunk(ParamCallBack* tst, convsdk::ConvEvent* event) {
  const int size = event->GetBinaryDataSize();
  if (!g_demo_config.simple_log) {
    PrintLine(" --- Recv ", size, "bytes --- ");
  }
  tst->binary_bytes += static_cast<size_t>(static_cast<int64_t>(size));
  if (g_demo_config.output_path.empty()) return;
  if (!IsFitForPath(tst->task_id) || !IsFitForPath(tst->round_id)) return;
  const std::string task_id_dir = g_demo_config.output_path + "/" + tst->task_id;
  const std::string total_binary = task_id_dir + "/" + tst->round_id + ".pcm";
  std::ofstream total_binary_file(total_binary,
                                  std::ios::out | std::ios::binary | std::ios::app);
  if (!total_binary_file.is_open()) return;
  const std::vector<unsigned char> data = event->GetBinaryData();
  total_binary_file.write(reinterpret_cast<const char*>(data.data()),
                          static_cast<std::streamsize>(data.size()));
  total_binary_file.close();
}

void HandleDialogState(ParamCallBack* tst, convsdk::ConvEvent* event, int dialog_state) {
  tst->cur_dialog_state = static_cast<convsdk::ConvDialogState>(dialog_state);
  if (dialog_state == convsdk::kDialogListening) {
    tst->listening = true;
    if (tst->first_listening) {
      tst->first_listening = false;
      SendConnectVideoCommand(tst->conversation.load());
      StartHelperThread(tst, [tst] { SendVideoFrameThread(tst); });
    }
  } else {
    tst->listening = false;
    if (dialog_state == convsdk::kDialogResponding) ++tst->answer_signs;
  }
  const std::string task_id = SafeText(event->GetTaskId());
  if (!task_id.empty()) {
    tst->task_id = task_id;
    if (!g_demo_config.output_path.empty() && IsFitForPath(task_id)) {
      const std::string task_id_dir = g_demo_config.output_path + "/" + task_id;
      mkdir(task_id_dir.c_str(), 0755);
    }
  }
}

void PrintEvent(convsdk::ConvEvent* event, int dialog_state) {
  if (g_demo_config.simple_log) {
    PrintLine(SafeText(event->GetMsgTypeString(-1)));
    return;
  }
  std::ostringstream text;
  text << "trigger onMessage -->>\n"
       << "  task id: " << SafeText(event->GetTaskId()) << "\n"
       << "  dialog id: " << SafeText(event->GetDialogId()) << "\n"
       << "  round id: " << SafeText(event->GetRoundId()) << "\n"
       << "  messge type: " << SafeText(event->GetMsgTypeString(-1)) << "\n"
       << "  dialog state(0:idle,1:listening,2:responding,3:thinking): " << dialog_state << "\n"
       << "  response: " << SafeText(event->GetAllResponse());
  PrintLine(text.str());
}

void OnMessage(convsdk::ConvEvent* event, void* param) {
  auto* tst = static_cast<ParamCallBack*>(param);
  if (event == nullptr || tst == nullptr) return;
  const convsdk::ConvEvent::ConvEventType type = event->GetMsgType();
  const int dialog_state = event->GetDialogStateChanged();

  if (type != convsdk::ConvEvent::kBinary && type != convsdk::ConvEvent::kSoundLevel) {
    PrintEvent(event, dialog_state);
  }

  const char* round_id = event->GetRoundId();
  if (round_id != nullptr && *round_id != '\0') tst->round_id = round_id;

  switch (type) {
    case convsdk::ConvEvent::kConversationFailed:
      tst->failed = true;
      tst->exit = true;
      break;
    case convsdk::ConvEvent::kSentenceEnd:
      tst->listening = false;
      break;
    case convsdk::ConvEvent::kDataOutputStarted:
      tst->binary_bytes = 0;
      gettimeofday(&tst->output_start, nullptr);
      tst->cur_event_type = convsdk::ConvEvent::kDataOutputStarted;
      StartActionThread(tst);
      break;
    case convsdk::ConvEvent::kDataOutputCompleted:
      ++tst->answer_signs;
      PrintThroughput(tst);
      tst->cur_event_type = convsdk::ConvEvent::kDataOutputCompleted;
      StartActionThread(tst);
      break;
    case convsdk::ConvEvent::kBinary:
      StoreAudioChunk(tst, event);
      break;
    case convsdk::ConvEvent::kDialogStateChanged:
      HandleDialogState(tst, event, dialog_state);
      break;
    default:
      break;
  }
}

void OnEtMessage(convsdk::ConvLogLevel level, const char* log, void* user_data) {
  (void)user_data;
  PrintLine(" ==>> [", static_cast<int>(level), "] ", SafeText(log));
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

int InvalidArgv(int index, int argc) {
  if (index >= argc) {
    PrintLine("invalid params...");
    return 1;
  }
  return 0;
}

enum class Conversion { kText, kInteger, kFlag, kCount, kFolder };

struct OptionSpec {
  const char* name;
  Conversion conversion;
  std::string* text;
  int32_t* integer;
  bool* flag;
};

void PrintUsage() {
  std::cout << "params is not valid.\n"
            << "Usage:\n"
            << "  --thread_count <default is 1.>\n"
            << "  --url <The url of server, default is " << kDefaultServerUrl << ">\n"
            << "  --apikey <The apikey associated with the account>\n"
            << "  --app_id <The ID of application>\n"
            << "  --workspace_id <>\n"
            << "  --mode <>\n"
            << "  --workspace <>\n"
            << "  --mic_file <WAV audio file that simulates human speech>\n"
            << "  --model <The name of LLM, can not be filled>\n"
            << "  --log_level <verbose,debug,info,warn,error,none>\n"
            << "  --debug_path <>\n"
            << "  --output_path <>\n"
            << "eg:\n"
            << "  ./zorvikDemo --apikey xxxxxxx --app_id xxxx --workspace_id xxxxxxx "
               "--workspace qz_resources_latest_20260127/resources_aec_kws_vad_android/ "
               "--mic_file what_do_you_see_cn.pcm --debug_path tmp --output_path tmp "
               "--jpeg_file test480P_47K.jpg\n"
            << std::endl;
}

int ParseArgv(int argc, char* argv[]) {
  SdkConfig& s = g_sdk_config;
  DemoConfig& d = g_demo_config;
  const OptionSpec options[] = {
      {"--apikey", Conversion::kText, &s.api_key, nullptr, nullptr},
      {"--url", Conversion::kText, &s.url, nullptr, nullptr},
      {"--app_id", Conversion::kText, &s.app_id, nullptr, nullptr},
      {"--workspace_id", Conversion::kText, &s.workspace_id, nullptr, nullptr},
      {"--mode", Conversion::kText, &s.mode, nullptr, nullptr},
      {"--workspace", Conversion::kText, &s.workspace_path, nullptr, nullptr},
      {"--task_id", Conversion::kText, &s.task_id, nullptr, nullptr},
      {"--dialog_id", Conversion::kText, &s.dialog_id, nullptr, nullptr},
      {"--model", Conversion::kText, &s.model, nullptr, nullptr},
      {"--debug_path", Conversion::kText, &s.debug_path, nullptr, nullptr},
      {"--log_level", Conversion::kText, &s.log_level, nullptr, nullptr},
      {"--up_aformat", Conversion::kText, &s.up_aformat, nullptr, nullptr},
      {"--up_sr", Conversion::kInteger, nullptr, &s.up_sr, nullptr},
      {"--down_aformat", Conversion::kText, &s.down_aformat, nullptr, nullptr},
      {"--down_sr", Conversion::kInteger, nullptr, &s.down_sr, nullptr},
      {"--down_bitrate", Conversion::kInteger, nullptr, &s.down_bitrate, nullptr},
      {"--down_frame_size", Conversion::kInteger, nullptr, &s.down_frame_size, nullptr},
      {"--down_transmit_rate_limit", Conversion::kInteger, nullptr,
       &s.down_transmit_rate_limit, nullptr},
      {"--message", Conversion::kFlag, nullptr, nullptr, &d.enable_message_callback},
      {"--thread_count", Conversion::kCount, nullptr, nullptr, nullptr},
      {"--simple_log", Conversion::kFlag, nullptr, nullptr, &d.simple_log},
      {"--output_path", Conversion::kFolder, &d.output_path, nullptr, nullptr},
      {"--mic_file", Conversion::kText, &d.mic_fpath, nullptr, nullptr},
      {"--jpeg_file", Conversion::kText, &d.jpeg_fpath, nullptr, nullptr},
  };

  for (int index = 1; index < argc; ++index) {
    const OptionSpec* match = nullptr;
    for (const OptionSpec& option : options) {
      if (std::strcmp(argv[index], option.name) == 0) {
        match = &option;
        break;
      }
    }
    if (match == nullptr) continue;
    ++index;
    if (InvalidArgv(index, argc) != 0) return 1;
    const char* value = argv[index];
    switch (match->conversion) {
      case Conversion::kText:
        *match->text = value;
        break;
      case Conversion::kInteger:
        *match->integer = std::atoi(value);
        break;
      case Conversion::kFlag:
        *match->flag = std::atoi(value) != 0;
        break;
      case Conversion::kCount:
        d.thread_count = static_cast<uint32_t>(std::atoi(value));
        break;
      case Conversion::kFolder:
        *match->text = value;
        mkdir(value, 0755);
        break;
    }
  }

  if (s.api_key.empty() || s.app_id.empty() || s.workspace_id.empty()) {
    PrintErrorLine("APP_ID or WORKSPACE_ID or API_KEY is empty!!!");
    return -1;
  }
  if (d.mic_fpath.empty()) {
    PrintErrorLine("mic_fpath is empty!!!");
    return -2;
  }
  if (d.jpeg_fpath.empty()) {
    PrintErrorLine("jpeg_fpath is empty!!!");
    return -3;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Init parameters document
// ---------------------------------------------------------------------------

// Compact JSON with members in key order and raw UTF-8, ended by a line feed.
std::string WriteDocument(const Json::Value& root) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root) + "\n";
}

// The printed copy shows at most the last four characters of a long key.
std::string MaskApiKey(const std::string& key) {
  if (key.size() > 16) return "****" + key.substr(key.size() - 4);
  return "****";
}

std::string GenInitParams(ParamCallBack* tst) {
  (void)tst;  // nothing of the record goes into the document
  const SdkConfig& s = g_sdk_config;
  Json::Value root;
  root["url"] = s.url;
  root["apikey"] = s.api_key;
  root["app_id"] = s.app_id;
  root["workspace_id"] = s.workspace_id;
  root["mode"] = s.mode;
  if (!s.workspace_path.empty()) root["workspace"] = s.workspace_path;
  if (!s.debug_path.empty()) {
    root["debug_path"] = s.debug_path;
    root["save_log"] = true;
    root["save_wav"] = true;
  }
  root["log_level"] = g_demo_config.simple_log ? std::string("none") : s.log_level;
  {
    std::lock_guard<std::mutex> lock(g_task_id_mutex);
    if (g_sdk_config.task_id.empty()) {
      convsdk::ConversationUtils utils;
      g_sdk_config.task_id = utils.RandomUUID();
    }
    root["task_id"] = g_sdk_config.task_id;
  }
  if (!s.dialog_id.empty()) root["dialog_id"] = s.dialog_id;

  Json::Value upstream;
  upstream["type"] = "AudioAndVideo";
  upstream["audio_format"] = s.up_aformat;
  if (s.up_sr > 0) upstream["sample_rate"] = s.up_sr;
  root["upstream"] = upstream;

  Json::Value downstream;
  downstream["sample_rate"] = s.down_sr;
  downstream["audio_format"] = s.down_aformat;
  downstream["intermediate_text"] = "transcript,dialog";
  if (s.down_aformat == "opus" || s.down_aformat == "raw-opus") {
    if (s.down_frame_size > 0) downstream["frame_size"] = s.down_frame_size;
    if (s.down_bitrate > 0) downstream["bit_rate"] = s.down_bitrate;
  }
  if (s.down_transmit_rate_limit > 0) {
    downstream["transmit_rate_limit"] = s.down_transmit_rate_limit;
  }
  root["downstream"] = downstream;

  Json::Value client_info;
  client_info["user_id"] = "tam61825047";
  client_info["device"]["uuid"] = "dmjqa661599906";
  client_info["location"]["city_name"] = "杭州市";
  root["client_info"] = client_info;

  Json::Value biz_params;
  biz_params["user_prompt_params"]["user_name"] = "毛毛怪";
  biz_params["user_prompt_params"]["ai_name"] = "美人鱼仙子";
  root["biz_params"] = biz_params;

  if (s.model != kDefaultModel) {
    Json::Value payload(Json::arrayValue);
    payload.append("Start_model");
    root["vrx_rule"]["payload"] = payload;
    root["vrx_params"]["Start_model"] = s.model;
  }

  const std::string text = WriteDocument(root);
  Json::Value printed = root;
  printed["apikey"] = MaskApiKey(s.api_key);
  PrintLine("init params: ", WriteDocument(printed));
  return text;
}

// ---------------------------------------------------------------------------
// Instance worker
// ---------------------------------------------------------------------------

void WaitForThreadDone(const ParamCallBack* tst) {
  while (!tst->thread_done) PauseMicros(100000);
}

// Ends the uplink, waits until no thread of the instance uses the record or
// the conversation any more, then destroys the conversation.
void StopInstance(ParamCallBack* tst) {
  tst->exit = true;
  // Awaited even when `exit` was already set: the uplink may still be about to
  // make its last SDK calls, and it uses the record until thread_done.
  WaitForThreadDone(tst);
  tst->helpers_closed = true;
  while (tst->live_helpers.load() != 0) PauseMicros(10000);
  convsdk::Conversation* conversation = tst->conversation.load();
  if (conversation != nullptr) {
    conversation->DestroyConversation();
    tst->conversation = nullptr;
  }
}

void* ThreadFunc(void* arg) {
  auto* tst = static_cast<ParamCallBack*>(arg);
  tst->thread_done = false;
  try {
    std::thread(ChatThread, tst).detach();
  } catch (const std::exception& e) {
    tst->thread_done = true;
    tst->exit = true;
    tst->start_failed = true;
    PrintErrorLine("cannot start the audio thread: ", e.what());
    return nullptr;
  }

  convsdk::Conversation* conversation = convsdk::Conversation::CreateConversation(
      OnMessage, g_demo_config.enable_message_callback ? OnEtMessage : nullptr, tst);
  tst->conversation = conversation;
  if (conversation == nullptr) tst->failed = true;

  if (conversation != nullptr) {
    const std::string init_params = GenInitParams(tst);
    int ret = conversation->Connect(init_params.c_str());
    if (ret != convsdk::kSuccess) {
      tst->failed = true;
      PrintLine("connect failed: ", ret, " with ", SafeText(conversation->GetVersion()));
      StopInstance(tst);
      return nullptr;
    }
    PrintLine("connect success: ", SafeText(conversation->GetVersion()));

    WaitForThreadDone(tst);
    ret = conversation->Disconnect();
    if (ret == convsdk::kSuccess) {
      PrintLine("disconnect success");
    } else {
      PrintLine("disconnect failed: ", ret);
    }
  }

  StopInstance(tst);
  PrintLine("ThreadFunc exit.");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Instance runner
// ---------------------------------------------------------------------------

// Threads one instance may hold at once: worker, audio uplink, frame thread,
// kMaxPendingActions action threads, and, while its event handler waits,
// one of the SDK's shared delivery threads.
constexpr uint64_t kThreadsPerInstance = 4 + kMaxPendingActions;

uint64_t ReadProcNumber(const char* path, uint64_t fallback) {
  std::ifstream in(path);
  uint64_t value = 0;
  return (in >> value) ? value : fallback;
}

// The most instances this machine can run: the system's limits on threads
// (each thread's stack takes two memory maps), divided by the threads that
// one instance holds.
uint64_t MaxInstances() {
  uint64_t threads = ReadProcNumber("/proc/sys/kernel/threads-max", 32768);
  threads = std::min(threads, ReadProcNumber("/proc/sys/kernel/pid_max", 32768));
  threads = std::min(threads, ReadProcNumber("/proc/sys/vm/max_map_count", 65530) / 2);
  rlimit nproc{};
  if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    threads = std::min<uint64_t>(threads, nproc.rlim_cur);
  }
  return threads / kThreadsPerInstance;
}

int ConversationMultiInstances(unsigned int threads) {
  const uint64_t max_instances = MaxInstances();
  if (threads > max_instances) {
    PrintErrorLine("thread_count ", threads, " is more than this machine can run (at most ",
                   max_instances, " instances)");
    return 1;
  }

  std::vector<std::thread> workers;
  std::unique_ptr<std::vector<ParamCallBack>> cb_params;
  try {
    workers.reserve(threads);
    cb_params.reset(new std::vector<ParamCallBack>(threads));
  } catch (const std::bad_alloc&) {
    PrintErrorLine("thread_count ", threads, ": not enough memory for the instances");
    return 1;
  }
  for (ParamCallBack& record : *cb_params) record.user_info = "User.";

  int status = 0;
  for (unsigned int i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(ThreadFunc, &(*cb_params)[i]);
    } catch (const std::exception& e) {
      PrintErrorLine("cannot start instance ", i, ": ", e.what(),
                     "; waiting for the instances already started");
      status = 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  size_t failed = 0;
  for (const ParamCallBack& record : *cb_params) {
    if (record.start_failed) status = 1;
    if (record.failed) ++failed;
  }
  PrintLine("ConversationMultiInstances exit.");
  if (failed > 0) {
    PrintErrorLine(failed, " of ", threads, " instances failed");
    status = 1;
  }
  cb_params.reset();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (ParseArgv(argc, argv) != 0) {
    PrintUsage();
    return -1;
  }
  signal(SIGINT, SignalHandlerInt);
  signal(SIGQUIT, SignalHandlerQuit);
  const int status = ConversationMultiInstances(g_demo_config.thread_count);
  g_demo_config.should_exit = true;
  return status;
}
