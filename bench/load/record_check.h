// What the service's session records say it received and sent, and the
// comparison of its answers with those the client received.
#ifndef ZORVIK_BENCH_LOAD_RECORD_CHECK_H_
#define ZORVIK_BENCH_LOAD_RECORD_CHECK_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conversation_load.h"

namespace zorvikbench {

struct UplinkRecord {
  uint64_t bytes = 0;
  uint64_t frames = 0;
  int64_t first_us = 0;
  int64_t last_us = 0;
  std::string sha256;  // of every byte received, in order
};

// The times of one answer's stages as the service recorded them
// (CLOCK_MONOTONIC, microseconds), in the order of the turn.
struct AnswerStages {
  std::string task_id;
  std::string round_id;
  std::vector<std::pair<std::string, int64_t>> times;
};

// The record's names of the stages, in the order a turn goes through them.
const std::vector<std::string>& StageNames();

// How the service heard one answered turn, from its answer line.
struct TurnRecord {
  std::string task_id;
  std::string round_id;
  std::string hearing;  // recognized, rejected, not-recognized, nothing
  std::string intent;   // recognized or rejected turns
  // Not-recognized turns, from services that say why: busy, behind, rate,
  // off, failed ("" when the line has none), and the longest wait of the
  // turn's audio for a decoder (-1: none given).
  std::string unheard;
  int64_t decoder_wait_ms = -1;
  // The answer used a picture (`picture_facts`): whether its facts were
  // found before the turn ended, and whether the answer looked itself.
  bool used_picture = false;
  bool picture_ready = false;
  bool looked_by_answer = false;
};

struct ServiceRecords {
  std::vector<ReceivedAnswer> answers;  // as the service sent them
  std::vector<AnswerStages> stages;     // of those whose record has them
  std::vector<TurnRecord> turns;        // one per answer line
  // Barge-in: the user's speech heard when each accepted interrupt stopped
  // the answer (ms of audio).
  std::vector<int64_t> interrupt_speech_ms;
  std::vector<UplinkRecord> uplinks;    // one per session that ended cleanly
  int sessions = 0;
  // Answers by how the turn's words came through: recognized, rejected,
  // not-recognized (no decoder free) or nothing (no speech).
  std::map<std::string, int> hearing;
};

// Reads every session-N.jsonl under `dir`.
ServiceRecords ReadServiceRecords(const std::string& dir);

struct AnswerCheck {
  int matched = 0;             // same length and digest
  int cut = 0;                 // cut by the user's speech, no byte added at the client
  // Recorded as cut otherwise (stop, failure, a client gone unacknowledged),
  // and no more than that at the client: absent, or fewer bytes.
  int cut_otherwise = 0;
  int differing = 0;           // received, but bytes lost, added or reordered
  int missing = 0;             // sent by the service, never completed at the client
  int unknown = 0;             // completed at the client, absent from the record
  uint64_t lost_bytes = 0;     // sum of the length differences
  // One line per differing, missing or unknown answer: task, round and the
  // bytes of the record and of the client (kept with --keep).
  std::vector<std::string> faults;
};

// Microphone streams the service received exactly as a conversation sent
// them (same length and digest); the others lost, repeated or reordered bytes.
int MatchingUplinks(const std::vector<UplinkRecord>& received,
                    const std::vector<SentUplink>& sent);

// The answered questions: whether the service heard the intent that was
// asked (or rejected off-topic speech), why not, and the turn's latencies
// from the end of speech at the client.
struct HearingCheck {
  int questions = 0;      // answers to a question the client asked, in the record
  int intent_known = 0;   // of those, asking a known intent (or off-topic)
  int heard_right = 0;
  // Why the others were not: the record's `unheard` reason for a
  // not-recognized turn ("not-recognized" when it gives none), "nothing" (no
  // speech heard), "misheard" (another intent), "rejected" (a question taken
  // for off-topic speech), "taken-as-question" (off-topic speech answered).
  std::map<std::string, int> not_heard;
  std::vector<int64_t> decoder_wait_ms;  // of the turns whose record gives it
  // Microseconds from the end of speech at the client to the final
  // transcript, to the first answer byte handed to the connection, and to
  // the first answer byte at the client (voice to voice).
  std::vector<int64_t> to_transcript_us;
  std::vector<int64_t> to_first_sent_us;
  std::vector<int64_t> voice_to_voice_us;
  // The same per intent asked (the question's own, "rejected" for off-topic
  // speech), with the service's time from the turn's end to the answer text.
  struct ByIntent {
    std::vector<int64_t> voice_to_voice_us;
    std::vector<int64_t> text_after_turn_end_us;
    int used_picture = 0;      // answers that used a picture
    int picture_ready = 0;     // of them, with its facts found before the turn ended
    int looked_by_answer = 0;  // of them, where the answer looked itself
  };
  std::map<std::string, ByIntent> by_intent;
};

HearingCheck CheckHearing(const ServiceRecords& records,
                          const std::vector<ReceivedAnswer>& received,
                          const std::vector<SpokenQuestion>& questions);

AnswerCheck CompareAnswers(const std::vector<ReceivedAnswer>& sent,
                           const std::vector<ReceivedAnswer>& received);

}  // namespace zorvikbench

#endif  // ZORVIK_BENCH_LOAD_RECORD_CHECK_H_
