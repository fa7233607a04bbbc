// Parser of the test double's scenario files. One step or setting a line:
//
//   create_result null            CreateConversation returns null
//   connect_result 14             Connect returns 14
//   disconnect_result 22          Disconnect returns 22
//   action_result 10 20           SetAction(10) returns 20
//   version text                  GetVersion's text
//   wait_timeout_ms 30000         bound of each wait step
//   event TYPE [state=N] [task=T] [dialog=D] [round=R] [bytes=N] [fill=N]
//         [response=rest of line]
//   sleep MS
//   wait audio|silence|frames|video_connect N
//   wait action A [N]
//   log LEVEL text
//
// '#' starts a comment line. An id given as `task=` is empty; an id left out
// is empty too.
#include "script.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sdkdouble {

namespace {

// A word counts as a number when strtol consumes it to the end: "-3" passes, while "12x" stops at
// 'x' and is refused. *out is written on success alone, so a refused word leaves the caller's
// default in place.
bool ToInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

// Takes the type first, then key=value words in whatever order. Keys left out keep the defaults of
// Step. ParseLine stores the step once this has returned true, so a half-read event does not get
// into the script.
bool ParseEvent(std::istringstream& in, Step* step, std::string* error) {
  std::string word;
  if (!(in >> word) || !ToInt(word, &step->type)) {
    *error = "event needs a numeric type";
    return false;
  }
  while (in >> word) {
    // The split is at the first '=', so a value may contain one: "task=a=b" gives the key "task"
    // and the value "a=b".
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value, got " + word;
      return false;
    }
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    // Extraction stopped at the first space, so `value` is just the first word; getline adds the
    // remainder with its leading space. "response=hi there task=x" gives "hi there task=x", which
    // is why this key has to come last.
    if (key == "response") {
      std::string rest;
      std::getline(in, rest);
      step->response = value + rest;
      return true;
    }
    if (key == "task") {
      step->task_id = value;
    } else if (key == "dialog") {
      step->dialog_id = value;
    } else if (key == "round") {
      step->round_id = value;
    } else if (key == "state" || key == "bytes" || key == "fill") {
      int n = 0;
      if (!ToInt(value, &n)) {
        *error = key + " needs a number";
        return false;
      }
      (key == "state" ? step->state : key == "bytes" ? step->bytes : step->fill) = n;
    } else {
      *error = "unknown event key " + key;
      return false;
    }
  }
  return true;
}

// The branch conditions do the extraction and the number checks. A known word with a missing or
// non-numeric argument therefore usually matches no branch and ends in the "cannot read line"
// error. Steps are appended in file order, which is the order they are played in.
bool ParseLine(const std::string& line, Script* script, std::string* error) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word[0] == '#') return true;
  std::string a, b;
  int n = 0, m = 0;
  if (word == "create_result") {
    in >> a;
    script->create_fails = (a == "null");
  } else if (word == "connect_result" && in >> a && ToInt(a, &n)) {
    script->connect_result = n;
  } else if (word == "disconnect_result" && in >> a && ToInt(a, &n)) {
    script->disconnect_result = n;
  } else if (word == "action_result" && in >> a >> b && ToInt(a, &n) && ToInt(b, &m)) {
    script->action_results[n] = m;
  } else if (word == "version" && in >> a) {
    script->version = a;
  } else if (word == "wait_timeout_ms" && in >> a && ToInt(a, &n)) {
    script->wait_timeout_ms = n;
  } else if (word == "event") {
    Step step;
    step.kind = Step::kEvent;
    if (!ParseEvent(in, &step, error)) return false;
    script->steps.push_back(step);
  } else if (word == "sleep" && in >> a && ToInt(a, &n)) {
    Step step;
    step.kind = Step::kSleep;
    step.ms = n;
    script->steps.push_back(step);
  } else if (word == "wait" && in >> a) {
    Step step;
    step.kind = Step::kWait;
    step.what = a;
    // The action number is taken before the optional count: "wait action 10 2" gives action 10 and
    // count 2.
    if (a == "action") {
      if (!(in >> b) || !ToInt(b, &step.action)) {
        *error = "wait action needs an action";
        return false;
      }
    } else if (a != "audio" && a != "silence" && a != "frames" && a != "video_connect") {
      *error = "unknown wait " + a;
      return false;
    }
    // With no word left the extraction fails, the check is skipped and count keeps its default of
    // 1.
    if (in >> b && !ToInt(b, &step.count)) {
      *error = "wait count must be a number";
      return false;
    }
    script->steps.push_back(step);
  } else if (word == "log" && in >> a && ToInt(a, &n)) {
    Step step;
    step.kind = Step::kLog;
    step.level = n;
    std::getline(in, step.text);
    // Drops the one space that separates level and text; further leading spaces belong to the
    // text.
    if (!step.text.empty() && step.text[0] == ' ') step.text.erase(0, 1);
    script->steps.push_back(step);
  } else {
    *error = "cannot read line: " + line;
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first malformed line. What earlier lines set stays in *script.
bool ParseScript(const std::string& text, Script* script, std::string* error) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!ParseLine(line, script, error)) return false;
  }
  return true;
}

Script LoadScriptFromEnvironment() {
  Script script;
  const char* path = std::getenv("ZORVIK_DOUBLE_SCRIPT");
  if (path == nullptr || *path == '\0') return script;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  // A named script that cannot be opened or parsed aborts the process, so a test cannot run on
  // against default answers by mistake.
  if (!in || !ParseScript(text.str(), &script, &error)) {
    std::cerr << "sdk double: bad script " << path << ": " << error << std::endl;
    std::abort();
  }
  return script;
}

}  // namespace sdkdouble
