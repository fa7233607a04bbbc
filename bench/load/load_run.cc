// One measured run; see load_run.h.
#include "load_run.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "conversation_load.h"
#include "conversation_utils.h"
#include "fault_proxy.h"
#include "node_load.h"
#include "process.h"
#include "process_stats.h"
#include "record_check.h"
#include "service_process.h"

namespace zorvikbench {
namespace {

// Given to the service that RunLoad starts, and used by the clients when settings.api_key is
// empty, so both ends agree on a key without configuration.
const char kApiKey[] = "load-bench-key-0123456789";
const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr double kUplinkBytesPerSecond = 32000.0;  // 16 kHz, 16-bit, mono

// Takes the values by copy because nth_element reorders them; the caller's list keeps its order.
// The result is one of the measured values, not an interpolation: for four values the median is
// index 0.5 * 4 = 2, the third smallest.
double Percentile(std::vector<int64_t> values, double fraction) {
  // Without samples the figure is 0; the guard also keeps size() - 1 from wrapping around.
  if (values.empty()) return 0;
  // A fraction of 1.0 gives an index one past the end, which the clamp turns into the last one,
  // the maximum. For 200 values, 0.99 gives index 198, the second largest.
  const size_t at = std::min(values.size() - 1,
                             static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return static_cast<double>(values[at]);
}

// The question, padded with silence to a whole chunk.
std::string Question(const std::string& pcm_file, size_t chunk) {
  std::string pcm = zorviktest::ReadFile(pcm_file);
  // Adding chunk - 1 before the division below rounds up to a whole chunk. With chunk 640, 1000
  // bytes grow to 1639 and are cut to 1280. Rounding to an even size first keeps a lone odd byte
  // from opening a chunk: 641 bytes grow to 1279 and are cut to 640.
  pcm.resize((pcm.size() & ~size_t{1}) + chunk - 1);
  // This step shrinks the string or leaves it alone; the zero bytes of the padding came from the
  // resize before it. An empty file stays empty, which RunLoad then reports as having no speech.
  pcm.resize(pcm.size() / chunk * chunk, '\0');
  return pcm;
}

// The intent a sample question asks, from its file's stem; "" when the name
// says none.
std::string IntentOfSample(const std::string& stem) {
  static const std::map<std::string, std::string> kIntents = {
      {"describe", "describe"},   {"colours", "colours"},  {"colour", "colours"},
      {"brightness", "brightness"}, {"faces", "faces"},    {"people", "faces"},
      {"text", "text"},           {"what-did-i-say", "what-did-i-say"},
      {"off-topic", "rejected"},
      // samples/question.pcm: "What do you see in this picture?"
      {"question", "describe"}};
  // The match is exact, so a stem such as "describe-2" has no known intent.
  auto found = kIntents.find(stem);
  return found == kIntents.end() ? "" : found->second;
}

// Where the last 20 ms frame loud enough to be speech ends (the service's
// endpointer counts a frame of RMS 300 or more as voiced).
size_t SpeechEnd(const std::string& pcm) {
  // 320 samples of two bytes, which is 20 ms at 16 kHz.
  constexpr size_t kFrameBytes = 640;
  size_t end = 0;
  // A rest shorter than a frame at the end is not looked at.
  for (size_t at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes) {
    double energy = 0;
    for (size_t i = at; i < at + kFrameBytes; i += 2) {
      // Samples are little-endian. Going through uint8_t stops a negative low byte from spreading
      // its sign over the high one: the bytes 2C 01 give 300, FF FF give -1.
      const auto sample = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) |
                                               (static_cast<uint8_t>(pcm[i + 1]) << 8));
      // Summed as double, since 320 full-scale squares come to about 3.4e11 and would overflow 32
      // bits.
      energy += static_cast<double>(sample) * sample;
    }
    // Later voiced frames overwrite earlier ones, so pauses inside the question do not end it. If
    // the 50th frame is the last voiced one, the result is 50 * 640 = 32000 bytes; with no voiced
    // frame it stays 0.
    if (std::sqrt(energy / (kFrameBytes / 2)) >= 300.0) end = at + kFrameBytes;
  }
  return end;
}

// From the end of the user's speech at the client to the first answer byte
// at the client, whole and by stage: each stage is the time from the one
// before it that the record has (a stage it lacks falls to the next).
Json::Value TurnLatency(const std::vector<ReceivedAnswer>& received,
                        const std::vector<AnswerStages>& recorded) {
  // Holds pointers into recorded, which must stay unchanged while the map is in use. If a task and
  // round appear twice, the later record wins.
  std::map<std::pair<std::string, std::string>, const AnswerStages*> by_round;
  for (const AnswerStages& stages : recorded) by_round[{stages.task_id, stages.round_id}] = &stages;
  // The keys must cover the names found in AnswerStages::times, because the at() lookup below
  // throws on one that is not listed.
  const std::map<std::string, std::string> kStage = {
      {"speech_end_us", "uplink"},        {"turn_end_us", "end of turn"},
      {"transcript_us", "transcript"},    {"text_us", "answer text"},
      {"first_encoded_us", "synthesis"},  {"first_sent_us", "send"}};
  std::vector<int64_t> totals;
  std::map<std::string, std::vector<int64_t>> stage_us;
  for (const ReceivedAnswer& answer : received) {
    // A time of zero or less counts as not measured; such an answer enters neither the totals nor
    // the stages.
    if (answer.speech_end_us <= 0 || answer.first_byte_us <= 0) continue;
    totals.push_back(answer.first_byte_us - answer.speech_end_us);
    auto found = by_round.find({answer.task_id, answer.round_id});
    // The total is already counted here, so an answer without a service record makes the stages'
    // sample counts smaller than the overall one.
    if (found == by_round.end()) continue;
    // Each stage starts where the previous one ended, so the stages of one answer add up to its
    // total. With speech ending at 1000, no uplink time and the turn ending at 1500, "end of turn"
    // gets the whole 500. This subtracts client times from service times, so both must come from
    // the same clock.
    int64_t last = answer.speech_end_us;
    for (const auto& stage : found->second->times) {
      stage_us[kStage.at(stage.first)].push_back(stage.second - last);
      last = stage.second;
    }
    // What remains after the last recorded stage, up to the first byte at the client.
    stage_us["downlink"].push_back(answer.first_byte_us - last);
  }
  Json::Value latency(Json::objectValue);
  latency["samples"] = static_cast<Json::UInt64>(totals.size());
  // Times are kept in microseconds and reported in milliseconds.
  latency["p50_ms"] = Percentile(totals, 0.50) / 1000.0;
  latency["p99_ms"] = Percentile(totals, 0.99) / 1000.0;
  latency["max_ms"] = Percentile(totals, 1.0) / 1000.0;
  Json::Value stages(Json::arrayValue);
  // Lists the stages in the order an answer passes through them; walking the map would give them
  // alphabetically.
  for (const char* name : {"uplink", "end of turn", "transcript", "answer text", "synthesis",
                           "send", "downlink"}) {
    auto it = stage_us.find(name);
    if (it == stage_us.end()) continue;
    Json::Value stage(Json::objectValue);
    stage["stage"] = name;
    stage["samples"] = static_cast<Json::UInt64>(it->second.size());
    stage["p50_ms"] = Percentile(it->second, 0.50) / 1000.0;
    stage["p99_ms"] = Percentile(it->second, 0.99) / 1000.0;
    stages.append(stage);
  }
  latency["stages"] = stages;
  return latency;
}

// The unit is how many of the values' units make a millisecond: 1.0 for values in ms, 1000.0 for
// microseconds. An empty list gives zero samples and zero for the other figures.
Json::Value Spread(const std::vector<int64_t>& values, double unit) {
  Json::Value spread(Json::objectValue);
  spread["samples"] = static_cast<Json::UInt64>(values.size());
  spread["p50_ms"] = Percentile(values, 0.50) / unit;
  spread["p99_ms"] = Percentile(values, 0.99) / unit;
  spread["max_ms"] = Percentile(values, 1.0) / unit;
  return spread;
}

// The answered questions: heard right, why not, and the latencies from the
// end of speech (see HearingCheck).
Json::Value Hearing(const HearingCheck& check) {
  Json::Value hearing(Json::objectValue);
  hearing["questions"] = check.questions;
  hearing["intent_known"] = check.intent_known;
  hearing["heard_right"] = check.heard_right;
  // The share is taken over the questions whose intent is known, not over all of them: 8 right out
  // of 10 known is 0.8, however many others were asked. With none known it is 0 instead of a
  // division by zero.
  hearing["heard_right_share"] =
      check.intent_known > 0 ? static_cast<double>(check.heard_right) / check.intent_known : 0.0;
  Json::Value not_heard(Json::objectValue);
  for (const auto& entry : check.not_heard) not_heard[entry.first] = entry.second;
  hearing["not_heard"] = not_heard;
  // The decoder wait is recorded in milliseconds already, unlike the three spreads after it.
  hearing["decoder_wait"] = Spread(check.decoder_wait_ms, 1.0);
  hearing["speech_end_to_transcript"] = Spread(check.to_transcript_us, 1000.0);
  hearing["speech_end_to_first_sent"] = Spread(check.to_first_sent_us, 1000.0);
  hearing["voice_to_voice"] = Spread(check.voice_to_voice_us, 1000.0);
  Json::Value by_intent(Json::objectValue);
  for (const auto& entry : check.by_intent) {
    const HearingCheck::ByIntent& f = entry.second;
    Json::Value one(Json::objectValue);
    one["voice_to_voice"] = Spread(f.voice_to_voice_us, 1000.0);
    one["text_after_turn_end"] = Spread(f.text_after_turn_end_us, 1000.0);
    one["used_picture"] = f.used_picture;
    one["picture_ready"] = f.picture_ready;
    one["looked_by_answer"] = f.looked_by_answer;
    by_intent[entry.first] = one;
  }
  hearing["by_intent"] = by_intent;
  return hearing;
}

// The trust store of the client: the service's certificate, and the system's
// authorities as an application on a real machine has them.
std::string MakeTrustBundle(const std::string& dir, const std::string& service_cert,
                            bool with_system) {
  const std::string bundle = dir + "/trust.pem";
  std::ofstream out(bundle);
  // A PEM bundle is simply certificates one after another, so appending files is enough. The
  // stream is flushed and closed when the function returns, before the caller hands the path on.
  out << zorviktest::ReadFile(service_cert);
  if (with_system) out << zorviktest::ReadFile(kSystemBundle);
  return bundle;
}

// User plus system CPU seconds of the client: this process, or its child.
double ClientCpuSeconds(pid_t pid) { return pid == 0 ? SelfCpuSeconds() : ProcessCpuSeconds(pid); }

// The SDK here, or the Node.js client beside it with the same settings.
std::unique_ptr<LoadClient> MakeClient(const RunSettings& settings, const LoadOptions& options,
                                       const std::string& dir, const std::string& trust_bundle) {
  // Any client name other than "node" selects the SDK in this process.
  if (settings.client != "node") return std::make_unique<ConversationLoad>(options);
  NodeLoadOptions node;
  node.node_binary = settings.node_binary;
  node.client_dir = settings.node_client_dir;
  node.work_dir = dir + "/node";
  // The folder has to exist before NodeLoad::Prepare starts the child with it as its work folder.
  std::filesystem::create_directories(node.work_dir);
  // Empty without a trust bundle, in which case NodeLoad leaves out the --ca argument.
  node.ca_file = trust_bundle;
  // The child runs in its own work folder, where a relative path would point somewhere else.
  node.pcm_file = std::filesystem::absolute(settings.pcm_file).string();
  if (!settings.picture_file.empty()) {
    node.picture_file = std::filesystem::absolute(settings.picture_file).string();
  }
  node.seconds = settings.seconds;
  node.connect_concurrency = settings.connect_threads;
  return std::make_unique<NodeLoad>(options, node);
}

// Errors are swallowed, so a folder that cannot be removed does not cost the run its figures.
void RemoveTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

namespace {

// ws://HOST:PORT/... (no IPv6 literal).
bool HostAndPort(const std::string& url, std::string* host, int* port) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t begin = scheme + 3;
  const size_t slash = url.find('/', begin);
  // Without a slash after the host, the rest of the string is the authority. The last colon then
  // splits it: "host:8080" gives "host" and 8080.
  const std::string authority = url.substr(begin, slash == std::string::npos ? slash : slash - begin);
  const size_t colon = authority.rfind(':');
  // Both a port and a non-empty host are required.
  if (colon == std::string::npos || colon == 0) return false;
  *host = authority.substr(0, colon);
  *port = std::atoi(authority.c_str() + colon + 1);
  // atoi gives 0 for text that is no number, so that is refused here too. Both outputs have been
  // written by now; use them only when the result is true.
  return *port > 0 && *port < 65536;
}

// The records of several nodes as one.
ServiceRecords ReadAllRecords(const std::vector<std::string>& dirs) {
  ServiceRecords all;
  for (const std::string& dir : dirs) {
    ServiceRecords one = ReadServiceRecords(dir);
    // A generic lambda, because the lists hold different element types. Records keep the order of
    // the folders given.
    auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    append(all.answers, one.answers);
    append(all.stages, one.stages);
    append(all.turns, one.turns);
    append(all.interrupt_speech_ms, one.interrupt_speech_ms);
    append(all.uplinks, one.uplinks);
    all.sessions += one.sessions;
    // A key not seen before starts at zero, so counts of the same outcome add up over the nodes.
    for (const auto& entry : one.hearing) all.hearing[entry.first] += entry.second;
  }
  return all;
}

}  // namespace

// The order of the steps matters: the service, the trust file and the proxy have to be ready
// before the client is made, memory baselines come before connecting, usage is read before the
// client finishes, and records are read after the service has stopped. Problems are reported
// through the "error" member, not by an exception of its own.
Json::Value RunLoad(const RunSettings& settings) {
  Json::Value figures(Json::objectValue);
  figures["client"] = settings.client;
  figures["scheme"] = settings.scheme;
  figures["conversations"] = settings.conversations;
  figures["chunk_ms"] = settings.chunk_ms;
  const std::string dir = zorviktest::MakeTempDir();
  if (dir.empty()) {
    figures["error"] = "no temporary folder";
    return figures;
  }

  ServiceProcess::Options service_options;
  service_options.binary = settings.service_binary;
  service_options.api_key = kApiKey;
  service_options.dir = dir;
  // The 16 spare sessions keep the service's limit from being what this run measures.
  service_options.max_sessions = settings.conversations + 16;
  service_options.threads = settings.service_threads;
  service_options.recognizers = settings.recognizers;
  service_options.max_speakers = settings.max_speakers;
  ServiceProcess service(service_options);
  std::string error;
  const bool external = !settings.url.empty();
  std::string external_host;
  int external_port = 0;
  // Checked before the proxy or the client exists. The parsed host and port are what the proxy
  // forwards to; without a proxy the clients get the URL as it was given.
  if (external && !HostAndPort(settings.url, &external_host, &external_port)) {
    figures["error"] = "--url needs ws://HOST:PORT/...";
    return figures;
  }
  if (!external && !service.Start(&error)) {
    figures["error"] = error;
    return figures;
  }
  std::string trust_bundle;
  if (settings.scheme == "wss" && !external) {
    trust_bundle = MakeTrustBundle(dir, service.cert_file(), settings.trust_system_store);
    // OpenSSL takes its default trust locations from these variables. They are set before the
    // client is made, and a certificate folder inherited from the caller's environment is dropped
    // so that it adds no authorities.
    setenv("SSL_CERT_FILE", trust_bundle.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  const std::string host = settings.scheme == "wss" ? "localhost" : "127.0.0.1";

  // With cuts the clients reach the service through the proxy, which cuts
  // each first connection once; the resumed connections it leaves alone.
  std::unique_ptr<zorviktest::FaultProxy> proxy;
  // The port the clients will dial; it is replaced by the proxy's own when there is one.
  int port = external ? external_port : service.port();
  if (settings.cut || settings.outage_ms > 0) {
    zorviktest::FaultProxy::Options proxy_options;
    // Room for two connections per conversation, the first and a resumed one, plus some spare: 100
    // conversations allow 216.
    proxy_options.max_connections = static_cast<size_t>(settings.conversations) * 2 + 16;
    proxy = std::make_unique<zorviktest::FaultProxy>(external ? external_host : "127.0.0.1", port,
                                                     proxy_options);
    if (!proxy->Start()) {
      figures["error"] = "the proxy could not listen";
      return figures;
    }
    // Seeded with the process id, so separate runs usually cut at different moments.
    std::mt19937 random(static_cast<unsigned>(getpid()));
    // Counted from each connection's accept; connecting all takes a while,
    // so the cuts spread over the streaming window.
    std::uniform_int_distribution<int> at_ms(
        500, std::max(600, static_cast<int>(settings.seconds * 1000) - 1500));
    // One rule per conversation, and none when there is just an outage. For 20 s of streaming the
    // times fall between 500 and 18500 ms. The max() above matters for runs shorter than 2.1 s,
    // where the upper bound would otherwise drop below 600 and could fall under the lower one.
    for (int i = 0; settings.cut && i < settings.conversations; ++i) {
      proxy->AddRule(zorviktest::FaultRule::AfterTime(zorviktest::FaultAction::kClose,
                                                      std::chrono::milliseconds(at_ms(random))));
    }
    port = proxy->port();
  }

  LoadOptions options;
  options.url = settings.scheme + "://" + host + ":" + std::to_string(port) +
                "/api-ws/v1/inference";
  // An external URL is used unchanged, including its path, unless the clients have to go through
  // the proxy.
  if (external && !proxy) options.url = settings.url;
  options.api_key = settings.api_key.empty() ? kApiKey : settings.api_key;
  // Answers and records are matched by task id; the process id in the prefix sets these tasks
  // apart from another run's on the same service.
  options.task_prefix =
      "load-" + settings.client + "-" + settings.scheme + "-" + std::to_string(getpid()) + "-";
  options.conversations = settings.conversations;
  std::vector<std::string> files;
  if (settings.questions_dir.empty()) {
    files.push_back(settings.pcm_file);
  } else {
    // An unreadable folder raises no exception; it leaves the list empty and ends in the "no
    // *.pcm" error below.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(settings.questions_dir, ec)) {
      if (entry.path().extension() == ".pcm") files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the questions come in the same order each
    // time.
    std::sort(files.begin(), files.end());
  }
  for (const std::string& file : files) {
    SpokenQuestion question;
    question.name = std::filesystem::path(file).stem().string();
    question.pcm =
        Question(file, ConversationLoad::kBytesPerMs * static_cast<size_t>(settings.chunk_ms));
    // Measured on the padded audio, which is what gets sent, so the offset fits the stream. The
    // padding is silent and cannot move it.
    question.speech_end_byte = SpeechEnd(question.pcm);
    question.intent = IntentOfSample(question.name);
    // Without an end of speech there is nothing to measure the answer's latency from, so the run
    // stops before any conversation is opened.
    if (question.speech_end_byte == 0) {
      figures["error"] = "no speech in " + file;
      return figures;
    }
    options.questions.push_back(std::move(question));
  }
  // Can happen only with a questions folder, since otherwise pcm_file has supplied one entry.
  if (options.questions.empty()) {
    figures["error"] = "no *.pcm in " + settings.questions_dir;
    return figures;
  }
  options.chunk_ms = settings.chunk_ms;
  options.picture_every_ms = settings.picture_every_ms;
  options.barge_in_percent = settings.barge_in_percent;
  if (!settings.picture_file.empty()) {
    convsdk::ConversationUtils utils;
    // Encoded once here for the whole run. An empty result is taken as a failed read.
    options.picture_base64 = utils.Base64EncodeFromFilePath(settings.picture_file);
    if (options.picture_base64.empty()) {
      figures["error"] = "cannot read " + settings.picture_file;
      return figures;
    }
  }
  options.pacer_threads = settings.pacer_threads;
  options.connect_threads = settings.connect_threads;

  // The options are complete at this point, and they are needed again later, when CheckHearing
  // compares the answers with the questions.
  const std::unique_ptr<LoadClient> client = MakeClient(settings, options, dir, trust_bundle);
  if (!client->Prepare(&error)) {
    figures["error"] = error;
    if (!settings.keep_dir) RemoveTree(dir);
    return figures;
  }
  LoadClient& load = *client;
  // A pid of 0 stands for this process, as ClientCpuSeconds shows; the node client has a pid of
  // its own.
  const pid_t client_pid = load.pid();

  // Baselines: the client before any conversation, the service idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Gives memory freed during the setup back to the system, so that it does not raise the client's
  // baseline and hide growth. It acts on this process, not on a child.
  malloc_trim(0);
  const long client_base_kib = ResidentKib(client_pid);
  const long service_base_kib = ResidentKib(service.pid());

  // A partial failure does not end the run; the figures show how many connected and why others did
  // not.
  const bool all_connected = load.ConnectAll();
  // The peaks start from here because the sampling callback does not run until Stream.
  long client_peak_kib = ResidentKib(client_pid);
  long service_peak_kib = ResidentKib(service.pid());
  const long client_threads = ThreadCount(client_pid);
  // Taken after connecting, so the CPU figures leave out the cost of the handshakes.
  const double client_cpu_before = ClientCpuSeconds(client_pid);
  const double service_cpu_before = ProcessCpuSeconds(service.pid());
  // The outage: the service's memory just before it, and at its most while
  // every session is detached.
  const auto stream_start = std::chrono::steady_clock::now();
  bool outage_begun = false;
  long service_before_outage_kib = 0;
  long service_outage_peak_kib = 0;
  std::chrono::steady_clock::time_point outage_end{};
  // The callback changes these locals by reference, and they are read once Stream has returned.
  // How finely peaks and the outage are seen depends on how often the client calls it; NodeLoad
  // does so about every 200 ms.
  load.Stream(settings.seconds, [&] {
    const long service_kib = ResidentKib(service.pid());
    client_peak_kib = std::max(client_peak_kib, ResidentKib(client_pid));
    service_peak_kib = std::max(service_peak_kib, service_kib);
    if (settings.outage_ms <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    // Starts at the first sample at or past the middle, so from 10 s on in a 20 s run, and once
    // only.
    if (!outage_begun && now - stream_start >= std::chrono::duration<double>(settings.seconds / 2)) {
      outage_begun = true;
      service_before_outage_kib = service_kib;
      outage_end = now + std::chrono::milliseconds(settings.outage_ms);
      // Refusing comes before cutting. The other way round, a client that reconnects at once could
      // get through before the path is down. The proxy exists here because an outage above 0
      // created it.
      proxy->RefuseFor(std::chrono::milliseconds(settings.outage_ms));
      proxy->ApplyNow(zorviktest::FaultRule::AtOnce(zorviktest::FaultAction::kClose));
    } else if (outage_begun && now < outage_end) {
      // Samples after the outage's end are left out, as resumed sessions would blur the memory of
      // detached ones.
      service_outage_peak_kib = std::max(service_outage_peak_kib, service_kib);
    }
  });
  // Read before FinishAll, which ends the node client's process and would add the cost of closing
  // down.
  const double client_cpu = ClientCpuSeconds(client_pid) - client_cpu_before;
  const double service_cpu = ProcessCpuSeconds(service.pid()) - service_cpu_before;
  const long client_final_kib = ResidentKib(client_pid);
  const long client_hwm_kib = PeakResidentKib(client_pid);
  load.FinishAll();
  // The service stops before the client's error is looked at, so it does not outlive a failed run,
  // and its records are read after this.
  const bool service_clean = service.Stop();
  if (!load.error().empty()) {
    figures["error"] = load.error();
    if (!settings.keep_dir) RemoveTree(dir);
    return figures;
  }

  const LoadResult& result = load.result();
  const ServiceRecords records =
      external ? ReadAllRecords(settings.record_dirs) : ReadServiceRecords(service.record_dir());
  const AnswerCheck check = CompareAnswers(records.answers, result.answers);

  const double window = result.stream_seconds;
  // At least one conversation is assumed, which avoids dividing by zero when none connected. With
  // 100 connected for 20 s there are 2000 conversation seconds, so 2 s of CPU time come to 1 ms
  // for each.
  const double conversation_seconds = window * std::max(1, result.connected);
  const double n = std::max(1, result.connected);
  figures["connected"] = result.connected;
  Json::Value failures(Json::objectValue);
  for (const auto& entry : result.connect_failures) {
    failures[entry.first] = entry.second;
  }
  figures["connect_failures"] = failures;
  figures["all_connected"] = all_connected && result.connected == settings.conversations;
  figures["connect_s"] = result.connect_seconds;
  figures["window_s"] = window;
  figures["client_threads"] = static_cast<Json::Int64>(client_threads);
  figures["client_cpu_s"] = client_cpu;
  figures["service_cpu_s"] = service_cpu;
  figures["client_cpu_ms_per_conv_s"] = 1000.0 * client_cpu / conversation_seconds;
  figures["service_cpu_ms_per_conv_s"] = 1000.0 * service_cpu / conversation_seconds;
  // CPU seconds per second of streaming, client and service together: 30 s of CPU in a 20 s window
  // is 1.5 cores.
  figures["cores_used"] = (client_cpu + service_cpu) / window;
  figures["client_base_kib"] = static_cast<Json::Int64>(client_base_kib);
  figures["client_peak_kib"] = static_cast<Json::Int64>(client_peak_kib);
  figures["client_final_kib"] = static_cast<Json::Int64>(client_final_kib);
  figures["client_hwm_kib"] = static_cast<Json::Int64>(client_hwm_kib);
  figures["service_base_kib"] = static_cast<Json::Int64>(service_base_kib);
  figures["service_peak_kib"] = static_cast<Json::Int64>(service_peak_kib);
  // Growth over the idle baseline, shared among the connected conversations: from 10000 to 30000
  // KiB with 100 of them is 200 KiB each.
  figures["client_kib_per_conv"] = static_cast<double>(client_peak_kib - client_base_kib) / n;
  figures["service_kib_per_conv"] = static_cast<double>(service_peak_kib - service_base_kib) / n;

  // Uplink pace per stream: bytes over the span from first to last frame
  // (plus the last frame's 20 ms), as a share of 32,000 B/s.
  std::vector<int64_t> pace_permille;
  uint64_t uplink_bytes = 0;
  for (const UplinkRecord& uplink : records.uplinks) {
    // Counted before the check below, so streams too short for a pace still add to the bytes
    // received.
    uplink_bytes += uplink.bytes;
    if (uplink.frames < 2) continue;
    // The span from first to last frame misses the last frame's own duration, here chunk_ms. Fifty
    // 20 ms frames span 980 ms, and with 20 more their 32000 bytes over 1 s are exactly the
    // nominal rate.
    const double span =
        static_cast<double>(uplink.last_us - uplink.first_us) / 1e6 + settings.chunk_ms / 1000.0;
    // Stored as whole millionths of the nominal rate so that Percentile can take them; the figures
    // below divide by 1e6, and 1.0 is real time.
    pace_permille.push_back(
        static_cast<int64_t>(1e6 * static_cast<double>(uplink.bytes) / span / kUplinkBytesPerSecond));
  }
  figures["uplink_streams"] = static_cast<Json::UInt64>(pace_permille.size());
  figures["uplink_pace_min"] =
      pace_permille.empty() ? 0.0
                            : static_cast<double>(*std::min_element(pace_permille.begin(),
                                                                    pace_permille.end())) / 1e6;
  figures["uplink_pace_p50"] = Percentile(pace_permille, 0.5) / 1e6;
  figures["uplink_bytes_sent"] = static_cast<Json::UInt64>(result.audio_bytes_sent);
  figures["uplink_bytes_received"] = static_cast<Json::UInt64>(uplink_bytes);
  figures["uplink_sends_refused"] = static_cast<Json::UInt64>(result.audio_sends_refused);

  figures["events"] = static_cast<Json::UInt64>(result.events);
  figures["latency_samples"] = static_cast<Json::UInt64>(result.latencies_us.size());
  figures["latency_p50_ms"] = Percentile(result.latencies_us, 0.50) / 1000.0;
  figures["latency_p99_ms"] = Percentile(result.latencies_us, 0.99) / 1000.0;
  figures["latency_max_ms"] = Percentile(result.latencies_us, 1.0) / 1000.0;

  figures["turn_latency"] = TurnLatency(result.answers, records.stages);
  figures["hearing"] = Hearing(CheckHearing(records, result.answers, options.questions));
  Json::Value asked(Json::arrayValue);
  for (const SpokenQuestion& question : options.questions) {
    Json::Value q(Json::objectValue);
    q["name"] = question.name;
    q["intent"] = question.intent;
    asked.append(q);
  }
  figures["questions"] = asked;
  figures["answers_sent"] = static_cast<Json::UInt64>(records.answers.size());
  // These four members are written even when no turn ended that way, so readers can rely on them.
  for (const char* hearing : {"recognized", "rejected", "not-recognized", "nothing"}) {
    auto it = records.hearing.find(hearing);
    figures[std::string("turns_") + hearing] = it == records.hearing.end() ? 0 : it->second;
  }
  figures["answers_matched"] = check.matched;
  figures["answers_cut_by_barge_in"] = check.cut;
  figures["answers_cut"] = check.cut_otherwise;
  figures["barge_in_percent"] = settings.barge_in_percent;
  figures["interrupts_accepted"] = result.interrupts_accepted;
  figures["interrupts_denied"] = result.interrupts_denied;
  // Recorded in milliseconds already, hence no division.
  figures["interrupt_speech_p50_ms"] = Percentile(records.interrupt_speech_ms, 0.50);
  figures["interrupt_speech_max_ms"] = Percentile(records.interrupt_speech_ms, 1.0);
  figures["answers_differing"] = check.differing;
  figures["answers_missing"] = check.missing;
  figures["answers_unknown"] = check.unknown;
  figures["answers_cut_at_end"] = result.answers_cut;
  figures["lost_bytes"] = static_cast<Json::UInt64>(check.lost_bytes);
  figures["failed_events"] = result.failed_events;
  Json::Value codes(Json::objectValue);
  for (const auto& entry : result.failure_codes) codes[entry.first] = entry.second;
  figures["failure_codes"] = codes;
  figures["failure_after_loss_max_ms"] = static_cast<double>(result.failure_after_loss_us) / 1000.0;
  figures["cut"] = settings.cut || settings.outage_ms > 0;
  if (settings.outage_ms > 0) {
    figures["outage_ms"] = settings.outage_ms;
    figures["service_before_outage_kib"] = static_cast<Json::Int64>(service_before_outage_kib);
    figures["service_outage_peak_kib"] = static_cast<Json::Int64>(service_outage_peak_kib);
    // How much the service grew while the sessions were detached, per connected conversation,
    // measured from the sample that began the outage.
    figures["detached_kib_per_conv"] =
        static_cast<double>(service_outage_peak_kib - service_before_outage_kib) / n;
  }
  figures["disconnects"] = result.disconnects;
  figures["reconnects"] = result.reconnects;
  figures["resume_p50_ms"] = Percentile(result.resume_us, 0.50) / 1000.0;
  figures["resume_p99_ms"] = Percentile(result.resume_us, 0.99) / 1000.0;
  figures["resume_max_ms"] = Percentile(result.resume_us, 1.0) / 1000.0;
  figures["uplinks_matched"] = MatchingUplinks(records.uplinks, result.uplinks);
  figures["uplinks_sent"] = static_cast<Json::UInt64>(result.uplinks.size());
  if (proxy) {
    const zorviktest::ProxyStats stats = proxy->Stats();
    int cut = 0;
    for (const zorviktest::ConnectionStats& connection : stats.connections) {
      // Counts connections whose rule really fired; a planned cut whose connection closed earlier
      // is not included.
      cut += connection.fault_fired ? 1 : 0;
    }
    figures["proxy_cuts"] = cut;
    figures["proxy_connections"] = static_cast<Json::UInt64>(stats.accepted);
  }
  figures["completed"] = result.completed;
  figures["service_sessions"] = records.sessions;
  figures["service_exit_clean"] = service_clean;
  if (settings.keep_dir) {
    figures["dir"] = dir;
    // The faults of the answer comparison are kept beside the service's files, for looking into a
    // run by hand.
    std::ofstream faults(dir + "/answer-faults.txt");
    for (const std::string& fault : check.faults) faults << fault << "\n";
  } else {
    RemoveTree(dir);
  }
  return figures;
}

}  // namespace zorvikbench
