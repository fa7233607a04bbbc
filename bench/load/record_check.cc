// The service's session records against what the client received; see
// record_check.h.
#include "record_check.h"

#include <dirent.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace zorvikbench {
namespace {

// Reads the service's session record files into lists of answers, turns, stage times and uplinks,
// then holds those lists against what the client saw. CheckHearing and CompareAnswers join the two
// sides by task and round id, while MatchingUplinks has no ids to go by and pairs streams by
// length and digest. The joins keep pointers into the vectors passed in, so these must stay
// unchanged while a check runs. Files come in the folder's own order, unsorted, and a folder that
// cannot be opened yields no files, hence zero sessions rather than an error.
std::vector<std::string> SessionFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* folder = opendir(dir.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.compare(0, 8, "session-") == 0) files.push_back(dir + "/" + name);
    }
    closedir(folder);
  }
  return files;
}

// `sent` or `got` null: that side has no such answer.
std::string Fault(const char* kind, const ReceivedAnswer* sent, const ReceivedAnswer* got) {
  // At least one side must be given, as the ids are taken from `got` when `sent` is null.
  const ReceivedAnswer& any = sent != nullptr ? *sent : *got;
  auto bytes = [](const ReceivedAnswer* answer) {
    return answer == nullptr ? std::string("none") : std::to_string(answer->bytes) + " bytes";
  };
  // For a cut answer of 3200 bytes of which the client holds 3300: "differing task 7 round 2:
  // record 3200 bytes (cut), client 3300 bytes".
  return std::string(kind) + " task " + any.task_id + " round " + any.round_id + ": record " +
         bytes(sent) + (sent != nullptr && sent->cut ? " (cut)" : "") + ", client " + bytes(got);
}

}  // namespace

const std::vector<std::string>& StageNames() {
  // These strings are the keys looked up in a record's `stages` object. CheckHearing compares four
  // of them as literals, so a name changed here must change there too, or its latency list stays
  // empty.
  static const std::vector<std::string> kNames = {"speech_end_us", "turn_end_us",
                                                  "transcript_us", "text_us",
                                                  "first_encoded_us", "first_sent_us"};
  return kNames;
}

// Parses each line as a JSON value of its own and files it under the first branch that fits: an
// answer, an accepted voice interrupt, or any other line with an `uplink` member.
ServiceRecords ReadServiceRecords(const std::string& dir) {
  ServiceRecords records;
  Json::CharReaderBuilder builder;
  for (const std::string& file : SessionFiles(dir)) {
    ++records.sessions;
    // Kept per file, so a round id that recurs in another session is not taken for interrupted. It
    // fills as lines are read: an interrupt counts only for answer lines that come after it.
    std::set<std::string> interrupted_rounds;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      Json::Value value;
      std::string errors;
      std::istringstream one(line);
      // A line that does not parse, such as one broken off in mid-write, is skipped without ending
      // the file.
      if (!Json::parseFromStream(builder, one, &value, &errors)) continue;
      const std::string event = value["event"].asString();
      if (event == "answer") {
        ReceivedAnswer answer;
        answer.task_id = value["task_id"].asString();
        answer.round_id = value["round_id"].asString();
        answer.bytes = value["bytes"].asUInt64();
        answer.sha256 = value["sha256"].asString();
        // `interrupted` and `cut` are never both true: a cut in a round with an accepted interrupt
        // is the user's doing, a cut in another round is a cut for some other reason.
        // CompareAnswers counts the two apart.
        answer.interrupted =
            value["cut"].asBool() && interrupted_rounds.count(answer.round_id) > 0;
        answer.cut = value["cut"].asBool() && !answer.interrupted;
        records.answers.push_back(answer);
        // An answer line without `hearing` is counted under the empty name.
        ++records.hearing[value["hearing"].asString()];
        TurnRecord turn;
        turn.task_id = answer.task_id;
        turn.round_id = answer.round_id;
        turn.hearing = value["hearing"].asString();
        turn.intent = value["intent"].asString();
        turn.unheard = value["unheard"].asString();
        // Without a number the field keeps its -1, which CheckHearing leaves out of the waits.
        if (value["decoder_wait_ms"].isNumeric()) {
          turn.decoder_wait_ms = value["decoder_wait_ms"].asInt64();
        }
        const Json::Value& picture = value["picture_facts"];
        if (picture.isObject()) {
          turn.used_picture = true;
          turn.picture_ready = picture["ready"].asBool();
          // The member's presence decides, not its value: even `false` there counts as having
          // looked.
          turn.looked_by_answer = picture.isMember("looked_by_answer");
        }
        records.turns.push_back(std::move(turn));
        const Json::Value& stages = value["stages"];
        if (stages.isObject()) {
          AnswerStages times{value["task_id"].asString(), value["round_id"].asString(), {}};
          for (const std::string& name : StageNames()) {
            // A stage that is absent or not an integer is left out rather than stored as 0, so it
            // cannot pass for a real time.
            if (stages[name].isInt64()) times.times.emplace_back(name, stages[name].asInt64());
          }
          records.stages.push_back(std::move(times));
        }
      } else if (event == "voice_interrupt" && value["accepted"].asBool()) {
        interrupted_rounds.insert(value["round_id"].asString());
        records.interrupt_speech_ms.push_back(value["speech_ms"].asInt64());
      } else if (value.isMember("uplink")) {
        const Json::Value& uplink = value["uplink"];
        records.uplinks.push_back({uplink["bytes"].asUInt64(), uplink["frames"].asUInt64(),
                                   uplink["first_us"].asInt64(), uplink["last_us"].asInt64(),
                                   uplink["sha256"].asString()});
      }
    }
  }
  return records;
}

int MatchingUplinks(const std::vector<UplinkRecord>& received,
                    const std::vector<SentUplink>& sent) {
  // A multiset, because several conversations may send the same audio: three identical streams
  // sent and two received give 2 matches, not 3 or 1.
  std::multiset<std::pair<uint64_t, std::string>> heard;
  for (const UplinkRecord& uplink : received) heard.insert({uplink.bytes, uplink.sha256});
  int matched = 0;
  for (const SentUplink& uplink : sent) {
    auto found = heard.find({uplink.bytes, uplink.sha256});
    if (found == heard.end()) continue;
    // Erases by iterator to use up one entry; erasing by value would drop all equal streams at
    // once.
    heard.erase(found);
    ++matched;
  }
  return matched;
}

// Works from the client's answers, and each check that ends in `continue` narrows what is still
// counted: first the overall latencies, then the figures per intent, then the hearing verdict. A
// later figure may thus cover fewer answers than an earlier one.
HearingCheck CheckHearing(const ServiceRecords& records,
                          const std::vector<ReceivedAnswer>& received,
                          const std::vector<SpokenQuestion>& questions) {
  using Key = std::pair<std::string, std::string>;
  // If a task and round pair occurs twice in the records, the later entry replaces the earlier.
  std::map<Key, const TurnRecord*> turns;
  for (const TurnRecord& turn : records.turns) turns[{turn.task_id, turn.round_id}] = &turn;
  std::map<Key, const AnswerStages*> stages;
  for (const AnswerStages& s : records.stages) stages[{s.task_id, s.round_id}] = &s;
  HearingCheck check;
  for (const ReceivedAnswer& answer : received) {
    // Without an end of speech there is no starting point to measure from, so the answer enters no
    // figure at all.
    if (answer.speech_end_us <= 0) continue;
    const Key key{answer.task_id, answer.round_id};
    if (answer.first_byte_us > 0) {
      check.voice_to_voice_us.push_back(answer.first_byte_us - answer.speech_end_us);
    }
    auto staged = stages.find(key);
    if (staged != stages.end()) {
      for (const auto& stage : staged->second->times) {
        if (stage.first == "transcript_us") {
          // Subtracts a client time from a service time, which has meaning only when both sides
          // read the same clock.
          check.to_transcript_us.push_back(stage.second - answer.speech_end_us);
        } else if (stage.first == "first_sent_us") {
          check.to_first_sent_us.push_back(stage.second - answer.speech_end_us);
        }
      }
    }
    auto found = turns.find(key);
    // The index is checked for both ends before it is used on `questions`; the latencies gathered
    // above stay counted either way.
    if (found == turns.end() || answer.question < 0 ||
        static_cast<size_t>(answer.question) >= questions.size()) {
      continue;
    }
    const TurnRecord& turn = *found->second;
    const std::string& asked = questions[static_cast<size_t>(answer.question)].intent;
    if (!asked.empty()) {
      HearingCheck::ByIntent& figures = check.by_intent[asked];
      if (answer.first_byte_us > 0) {
        figures.voice_to_voice_us.push_back(answer.first_byte_us - answer.speech_end_us);
      }
      if (staged != stages.end()) {
        // -1 marks a stage the record lacks; both are needed for the difference. These two times
        // are the service's own, so the client's clock plays no part.
        int64_t turn_end = -1, text = -1;
        for (const auto& stage : staged->second->times) {
          if (stage.first == "turn_end_us") turn_end = stage.second;
          if (stage.first == "text_us") text = stage.second;
        }
        if (turn_end > 0 && text > 0) figures.text_after_turn_end_us.push_back(text - turn_end);
      }
      figures.used_picture += turn.used_picture;
      // Tied to `used_picture`, so that neither this count nor the next can exceed the number of
      // answers that used one.
      figures.picture_ready += turn.used_picture && turn.picture_ready;
      figures.looked_by_answer += turn.used_picture && turn.looked_by_answer;
    }
    if (turn.hearing.empty()) continue;  // a service that does not say
    ++check.questions;
    if (turn.decoder_wait_ms >= 0) check.decoder_wait_ms.push_back(turn.decoder_wait_ms);
    if (asked.empty()) continue;
    ++check.intent_known;
    // From here each question adds one to `heard_right` or to one `not_heard` reason, so together
    // they sum to `intent_known`. Asked "weather" and recognized as "time" is "misheard"; asked
    // "rejected" but recognized is "taken-as-question".
    const bool off_topic = asked == "rejected";
    if (turn.hearing == "recognized" && !off_topic && turn.intent == asked) {
      ++check.heard_right;
    } else if (turn.hearing == "rejected" && off_topic) {
      ++check.heard_right;
    } else if (turn.hearing == "not-recognized") {
      ++check.not_heard[turn.unheard.empty() ? "not-recognized" : turn.unheard];
    } else if (turn.hearing == "recognized") {
      ++check.not_heard[off_topic ? "taken-as-question" : "misheard"];
    } else if (turn.hearing == "rejected") {
      ++check.not_heard["rejected"];
    } else {
      // Also takes in any hearing value not named above.
      ++check.not_heard["nothing"];
    }
  }
  return check;
}

// Puts each sent answer in one count and removes its partner from `by_round`, so that what remains
// at the end is what the record does not know. The order of the tests matters: absent answers are
// settled first, then the user's interrupts, then exact matches, then other cuts.
AnswerCheck CompareAnswers(const std::vector<ReceivedAnswer>& sent,
                           const std::vector<ReceivedAnswer>& received) {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, const ReceivedAnswer*> by_round;
  for (const ReceivedAnswer& answer : received) {
    by_round[{answer.task_id, answer.round_id}] = &answer;
  }
  AnswerCheck check;
  for (const ReceivedAnswer& answer : sent) {
    auto found = by_round.find({answer.task_id, answer.round_id});
    if (found == by_round.end() && answer.interrupted) {
      ++check.cut;  // cut before a byte of it reached the callback
      continue;
    }
    if (found == by_round.end() && answer.cut) {
      ++check.cut_otherwise;
      continue;
    }
    if (found == by_round.end()) {
      ++check.missing;
      check.lost_bytes += answer.bytes;
      check.faults.push_back(Fault("missing", &answer, nullptr));
      continue;
    }
    const ReceivedAnswer& got = *found->second;
    // Comes before the digest test, so an interrupted answer counts as cut even when it arrived
    // whole. With 12000 bytes recorded, 9600 at the client is a cut, while 12001 falls through to
    // differing.
    if (answer.interrupted && got.bytes <= answer.bytes) {
      // Cut by the user's speech: the client may drop what it had not
      // played yet, never add.
      ++check.cut;
    } else if (got.bytes == answer.bytes && got.sha256 == answer.sha256) {
      ++check.matched;
    } else if (answer.cut && got.bytes < answer.bytes) {
      // Only strictly fewer bytes are excused; equal length with another digest is differing.
      ++check.cut_otherwise;
    } else {
      ++check.differing;
      check.faults.push_back(Fault("differing", &answer, &got));
      // The lengths are unsigned, so the smaller is taken from the larger to keep the difference
      // from wrapping. Bytes changed at equal length add 0.
      check.lost_bytes += got.bytes > answer.bytes ? got.bytes - answer.bytes
                                                   : answer.bytes - got.bytes;
    }
    by_round.erase(found);
  }
  check.unknown = static_cast<int>(by_round.size());
  for (const auto& entry : by_round) {
    check.faults.push_back(Fault("unknown", nullptr, entry.second));
  }
  return check;
}

}  // namespace zorvikbench
