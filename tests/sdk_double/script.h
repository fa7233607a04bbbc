// The scenario that the SDK test double plays: fixed answers to calls, and
// the steps that each connected conversation runs on its delivery thread.
#ifndef ZORVIK_TESTS_SDK_DOUBLE_SCRIPT_H_
#define ZORVIK_TESTS_SDK_DOUBLE_SCRIPT_H_

#include <map>
#include <string>
#include <vector>

namespace sdkdouble {

struct Step {
  enum Kind { kEvent, kSleep, kWait, kLog };
  Kind kind = kEvent;

  // kEvent
  int type = 0;
  int state = 4;
  std::string task_id, dialog_id, round_id, response;
  int bytes = 0;  // kBinary payload size; byte i is (fill + i) & 0xFF
  int fill = 0;

  // kSleep
  int ms = 0;

  // kWait: until the conversation has seen `count` calls of `what`
  // ("audio", "silence", "action", "frames", "video_connect").
  std::string what;
  int action = 0;  // for "action"
  int count = 1;

  // kLog
  int level = 2;
  std::string text;
};

struct Script {
  bool create_fails = false;
  int connect_result = 0;
  int disconnect_result = 0;
  std::map<int, int> action_results;  // action -> result code
  std::string version = "double-1.0";
  int wait_timeout_ms = 30000;
  std::vector<Step> steps;
};

// Parses the script text; on a malformed line returns false and says why.
bool ParseScript(const std::string& text, Script* script, std::string* error);

// Reads the script named by ZORVIK_DOUBLE_SCRIPT (an empty script when unset).
Script LoadScriptFromEnvironment();

}  // namespace sdkdouble

#endif  // ZORVIK_TESTS_SDK_DOUBLE_SCRIPT_H_
