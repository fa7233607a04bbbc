// ServiceMetrics::Render and the turn's figures; see service_metrics.h.
#include "ops/service_metrics.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "dialog/turn_times.h"
#include "ops/process_stats.h"

namespace zorvik {
namespace {

// Session and turn events add to the atomics with relaxed operations, and Render reads them one at
// a time into the text a scraper collects. No lock ties them together, so a page is not one
// snapshot: its figures can be some events apart. What has no counter here comes in through Now or
// from ReadProcessStats while the page is built. The name tables turn array indexes into label
// values, so their order has to follow the numeric values of the enums.
const char* kSchemes[] = {"ws", "wss"};
// Indexed like turns_, by the numeric value of Hearing; both hold kHearings entries, so a further
// value needs a name here and a larger kHearings.
const char* kHearingNames[] = {"nothing", "recognized", "rejected", "not-recognized"};
// In the order of Stage; nothing checks this at compile time.
const char* kStageNames[] = {"endpoint", "recognition", "compose", "synthesis", "handover"};
const char* kRefusalNames[] = {"not_found", "not_upgrade",   "key",          "busy",
                               "shutting_down", "draining", "too_large", "handshake_shed",
                               "origin", "hearing_full"};
// Stops a build in which a reason has no name. It compares the counts only: two names swapped
// would still compile and label the wrong counter.
static_assert(sizeof(kRefusalNames) / sizeof(kRefusalNames[0]) ==
              static_cast<size_t>(Refusal::kCount));

using TimePoint = std::chrono::steady_clock::time_point;

// Seconds between two moments of a turn, or nothing when either was not recorded. A `to` before
// `from` gives a negative value, which Histogram::Observe counts as 0.
std::optional<double> Between(const std::optional<TimePoint>& from,
                              const std::optional<TimePoint>& to) {
  if (!from || !to) return std::nullopt;
  return std::chrono::duration<double>(*to - *from).count();
}

// Goes once before all samples of a name, so metrics with labels call it ahead of their loop. The
// help text is written unescaped and must hold no line break or backslash.
void Header(const char* name, const char* type, const char* help, std::string* out) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Takes the integers, which std::to_string writes without decimals. A double goes to the overload
// below, because a plain function wins over an equally good template.
template <class T>
void Line(const std::string& name, const std::string& labels, T value, std::string* out) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += " " + std::to_string(value) + "\n";
}

void Line(const std::string& name, const std::string& labels, double value, std::string* out) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.6f", value);
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += std::string(" ") + text + "\n";
}

}  // namespace

void ServiceMetrics::SessionOpened(Scheme scheme, bool v2) {
  // The cell is scheme * 2 + v2: ws version 1 is 0, ws version 2 is 1, wss version 1 is 2 and wss
  // version 2 is 3. Render undoes this with i / 2 and i % 2.
  const int i = static_cast<int>(scheme) * 2 + (v2 ? 1 : 0);
  open_[i].fetch_add(1, std::memory_order_relaxed);
  opened_[i].fetch_add(1, std::memory_order_relaxed);
}

// Needs the same scheme and version as the session's SessionOpened: otherwise one cell stays too
// high and another can fall below zero. opened_ is left alone, since a counter may only grow.
void ServiceMetrics::SessionEnded(Scheme scheme, bool v2) {
  open_[static_cast<int>(scheme) * 2 + (v2 ? 1 : 0)].fetch_sub(1, std::memory_order_relaxed);
}

int64_t ServiceMetrics::open_sessions() const {
  int64_t n = 0;
  // The cells are read one after another, so a session that opens or ends meanwhile may or may not
  // be counted.
  for (const auto& count : open_) n += count.load(std::memory_order_relaxed);
  return n;
}

// Each time is observed only if both its ends were recorded, so the histograms' counts can differ
// from one another and from the number of turns.
void ServiceMetrics::Turn(const TurnReport& report) {
  turns_[static_cast<int>(report.hearing)].fetch_add(1, std::memory_order_relaxed);
  if (report.cut) cut_answers_.fetch_add(1, std::memory_order_relaxed);
  if (report.times != nullptr) {
    const TurnTimes& t = *report.times;
    if (auto s = Between(t.speech_end, t.first_sent)) voice_to_voice_.Observe(*s);
    // Recognition and compose both start at the turn's end, so the stages overlap and recognition
    // must be left out of a sum. With speech end at 0 s, turn end 0.6, transcript 0.7, text 0.9,
    // encoded 1.1 and sent 1.15, the other four give 0.6 + 0.3 + 0.2 + 0.05 = 1.15, the
    // voice-to-voice time.
    if (auto s = Between(t.speech_end, t.turn_end)) stages_[kEndpoint].Observe(*s);
    if (auto s = Between(t.turn_end, t.transcript)) stages_[kRecognition].Observe(*s);
    if (auto s = Between(t.turn_end, t.text)) stages_[kCompose].Observe(*s);
    if (auto s = Between(t.text, t.first_encoded)) stages_[kSynthesis].Observe(*s);
    if (auto s = Between(t.first_encoded, t.first_sent)) stages_[kHandover].Observe(*s);
  }
  // Turns that did not go to the decoders are left out, as their zeros would make the waits look
  // shorter.
  if (report.sent_to_decoders) decoder_wait_.Observe(report.decoder_wait_ms / 1000.0);
  // NaN has to be caught here: Observe would count it as 0, that is, as a stream that came on
  // time.
  if (!std::isnan(report.uplink_lag_s)) uplink_lag_.Observe(report.uplink_lag_s);
}

std::string ServiceMetrics::Render(const Now& now) const {
  std::string out;
  out.reserve(8192);
  // Keeps each counter's own integer type, so that Line writes it without decimals.
  auto load = [](const auto& atomic) { return atomic.load(std::memory_order_relaxed); };

  Header("zorvik_sessions", "gauge",
         "Open sessions (attached or waiting for a resume) by scheme and protocol version.", &out);
  for (int i = 0; i < 4; ++i) {
    Line("zorvik_sessions",
         std::string("scheme=\"") + kSchemes[i / 2] + "\",version=\"" + (i % 2 ? "2" : "1") + "\"",
         load(open_[i]), &out);
  }
  Header("zorvik_sessions_opened_total", "counter",
         "Sessions whose WebSocket opened, by scheme and protocol version.", &out);
  for (int i = 0; i < 4; ++i) {
    Line("zorvik_sessions_opened_total",
         std::string("scheme=\"") + kSchemes[i / 2] + "\",version=\"" + (i % 2 ? "2" : "1") + "\"",
         load(opened_[i]), &out);
  }
  Header("zorvik_sessions_detached", "gauge",
         "Version 2 sessions whose connection was lost, kept for a resume.", &out);
  Line("zorvik_sessions_detached", "", load(detached_), &out);
  Header("zorvik_sessions_max", "gauge", "The bound on open sessions (--max-sessions).", &out);
  Line("zorvik_sessions_max", "", static_cast<uint64_t>(now.max_sessions), &out);
  Header("zorvik_handshakes_in_progress", "gauge",
         "Connections accepted whose WebSocket is not open yet.", &out);
  Line("zorvik_handshakes_in_progress", "", static_cast<uint64_t>(now.handshakes), &out);
  Header("zorvik_draining", "gauge", "1 while the service drains (no new sessions).", &out);
  Line("zorvik_draining", "", now.draining ? 1 : 0, &out);
  // Without decoders the whole group is left out: a capacity of 0 would read as a node that can
  // hear nobody.
  if (now.hearing) {
    Header("zorvik_hearing_capacity_speakers", "gauge",
           "Speakers the node hears at once (from the decoding cost, or --max-speakers; "
           "+Inf: no bound).", &out);
    // Line would print an infinite value as `inf`; the text format spells it +Inf.
    if (std::isinf(now.hearing_capacity)) {
      out += "zorvik_hearing_capacity_speakers +Inf\n";
    } else {
      Line("zorvik_hearing_capacity_speakers", "", now.hearing_capacity, &out);
    }
    Header("zorvik_hearing_demand_speakers", "gauge",
           "Speakers at once the admitted sessions are expected to bring.", &out);
    Line("zorvik_hearing_demand_speakers", "", now.hearing_demand, &out);
    Header("zorvik_hearing_speaking", "gauge",
           "Speakers at once, measured (speech handed to the decoders per second).", &out);
    Line("zorvik_hearing_speaking", "", now.hearing_speaking, &out);
    Header("zorvik_hearing_cost", "gauge",
           "CPU seconds the decoders spend per second of speech.", &out);
    Line("zorvik_hearing_cost", "", now.hearing_cost, &out);
    Header("zorvik_hearing_full", "gauge",
           "1 while new sessions are refused because the node hears as many as it can.", &out);
    Line("zorvik_hearing_full", "", now.hearing_full ? 1 : 0, &out);
  }

  Header("zorvik_turns_total", "counter", "Answered turns, by how the speech was heard.", &out);
  for (int i = 0; i < kHearings; ++i) {
    Line("zorvik_turns_total", std::string("hearing=\"") + kHearingNames[i] + "\"",
         load(turns_[i]), &out);
  }
  Header("zorvik_answers_cut_total", "counter",
         "Answers cut before their end (barge-in, stop, a lost client).", &out);
  Line("zorvik_answers_cut_total", "", load(cut_answers_), &out);

  Header("zorvik_voice_to_voice_seconds", "histogram",
         "From the user's last voiced audio frame to the first answer frame sent.", &out);
  voice_to_voice_.Write("zorvik_voice_to_voice_seconds", "", &out);
  Header("zorvik_stage_seconds", "histogram",
         "Time of each stage of a turn: endpoint (last speech to turn end), recognition (turn "
         "end to final transcript), compose (turn end to answer text), synthesis (text to first "
         "audio encoded), handover (encoded to sent).",
         &out);
  // The stages are one metric told apart by a label, hence one header for all; Write puts its `le`
  // label after `stage`.
  for (int i = 0; i < kStages; ++i) {
    stages_[i].Write("zorvik_stage_seconds", std::string("stage=\"") + kStageNames[i] + "\"", &out);
  }
  Header("zorvik_decoder_queue_wait_seconds", "histogram",
         "Per turn sent to the decoders: the longest its audio waited for a decoding thread.",
         &out);
  decoder_wait_.Write("zorvik_decoder_queue_wait_seconds", "", &out);
  Header("zorvik_uplink_lag_seconds", "histogram",
         "Per turn: how far its microphone stream arrived behind real time (0 when on time or "
         "ahead).",
         &out);
  uplink_lag_.Write("zorvik_uplink_lag_seconds", "", &out);

  Header("zorvik_resumes_total", "counter", "Version 2 resumes, by result.", &out);
  // Indexes 0 and 1 are ResumeResult's kResumed and kRefused.
  Line("zorvik_resumes_total", "result=\"resumed\"", load(resumes_[0]), &out);
  Line("zorvik_resumes_total", "result=\"refused\"", load(resumes_[1]), &out);
  Header("zorvik_refusals_total", "counter",
         "Connections turned away before a session, by reason.", &out);
  // Reasons that have not occurred are written too, as 0, so that each series exists from the
  // first scrape.
  for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
    Line("zorvik_refusals_total", std::string("reason=\"") + kRefusalNames[i] + "\"",
         load(refusals_[i]), &out);
  }
  Header("zorvik_received_bytes_total", "counter",
         "WebSocket message bytes received from clients.", &out);
  Line("zorvik_received_bytes_total", "", load(received_), &out);
  Header("zorvik_sent_bytes_total", "counter", "WebSocket message bytes written to clients.",
         &out);
  Line("zorvik_sent_bytes_total", "", load(sent_), &out);

  // Read once per page, so the /proc reads cost only the scrape. The names below have no service
  // prefix because they are the ones Prometheus client libraries use; dashboards made for those
  // find them.
  const ProcessStats p = ReadProcessStats();
  Header("process_cpu_seconds_total", "counter", "User and system CPU time of the process.",
         &out);
  Line("process_cpu_seconds_total", "", p.cpu_seconds, &out);
  Header("process_resident_memory_bytes", "gauge", "Resident memory.", &out);
  Line("process_resident_memory_bytes", "", p.resident_bytes, &out);
  Header("process_virtual_memory_bytes", "gauge", "Virtual memory.", &out);
  Line("process_virtual_memory_bytes", "", p.virtual_bytes, &out);
  Header("process_open_fds", "gauge", "Open file descriptors.", &out);
  Line("process_open_fds", "", p.open_fds, &out);
  Header("process_max_fds", "gauge", "The soft limit on open file descriptors.", &out);
  Line("process_max_fds", "", p.max_fds, &out);
  Header("process_threads", "gauge", "Threads of the process.", &out);
  Line("process_threads", "", p.threads, &out);
  Header("process_start_time_seconds", "gauge", "Start time since the Unix epoch.", &out);
  Line("process_start_time_seconds", "", p.start_time_seconds, &out);
  return out;
}

}  // namespace zorvik
