// Scripts for the test peer that behave like the service in a whole turn,
// and the event order the SDK must deliver for them.
#ifndef ZORVIK_TESTS_SDK_SERVICE_SCRIPTS_H_
#define ZORVIK_TESTS_SDK_SERVICE_SCRIPTS_H_

#include <json/json.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_peer.h"

namespace convsdk_test {

// {"a":1,"b":"x"} from {{"a", 1}, {"b", "x"}}.
Json::Value Fields(std::initializer_list<std::pair<const char*, Json::Value>> fields);

struct ServiceBehaviour {
  bool push_to_talk = false;
  // Full duplex: the audio that makes a sentence (three 100 ms chunks).
  size_t audio_bytes_per_turn = 3 * 3200;
  int answer_chunks = 5;
  bool answer_stop = true;  // answer `stop` with `stopped`
  bool refuse_speech = false;
};

// Byte `j` of answer chunk `i`, so that a test can check every byte.
std::string AnswerChunk(int i);

PeerScript StandardService(const ServiceBehaviour& behaviour);

// The events of one full-duplex turn of StandardService, Connect to the
// return to listening (kBinary once per chunk).
std::vector<int> FullDuplexTurnTypes(int answer_chunks);

}  // namespace convsdk_test

#endif  // ZORVIK_TESTS_SDK_SERVICE_SCRIPTS_H_
