// Runs zorvikDemo against the SDK test double.
#include "demo_harness.h"

#include <memory>
#include <sstream>

namespace zorviktest {

// The Video test compares this with the recorded text by ==, so the key order, the lack of spaces
// and the lack of a final newline all count. That test also pins the length at 112 characters.
const char kVideoConnectText[] =
    "{\"parameters\":{\"biz_params\":{\"videos\":[{\"action\":\"connect\",\"type\":"
    "\"voicechat_video_channel\"}]}},\"type\":\"prompt\"}";

// The last four characters matter: InitParamsTest expects the printed copy to show "****cdef". A
// new key needs that literal changed too.
const char DemoFixture::kApiKey[] = "sk-test-0123456789abcdef";

std::vector<Json::Value> DemoRun::Calls(const std::string& call, int conv) const {
  std::vector<Json::Value> found;
  for (const Json::Value& entry : record) {
    // A missing member reads as null, which converts to 0 or "", so an entry without "conv" counts
    // as conversation 0.
    if (entry["call"].asString() == call && entry["conv"].asInt() == conv) found.push_back(entry);
  }
  return found;
}

std::vector<Json::Value> DemoRun::Conversation(int conv) const {
  std::vector<Json::Value> found;
  for (const Json::Value& entry : record) {
    if (entry["conv"].asInt() == conv) found.push_back(entry);
  }
  return found;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  // Matches do not overlap: "aa" is found once in "aaa". The needle must not be empty, because
  // each step moves on by its length.
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string PatternBytes(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The result lies in 1..250, so no byte is zero and a chunk of it cannot pass for silence. i *
    // 7 alone repeats every 250 bytes; i / 251 shifts the pattern, so with seed 1 byte 0 is 14 and
    // byte 251 is 22, not 21.
    bytes[i] = static_cast<char>(1 + (i * 7 + static_cast<size_t>(seed) * 13 + i / 251) % 250);
  }
  return bytes;
}

std::string DoubleAudio(size_t size, int fill) {
  std::string bytes(size, '\0');
  // Wraps at 256: with fill 1, byte 254 is 255 and byte 255 is 0.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((fill + static_cast<int>(i)) & 0xFF);
  return bytes;
}

DemoFixture::DemoFixture() : dir_(MakeTempDir()) {
  // The turn tests expect 7000 bytes to go up as chunks of 3200, 3200 and 600.
  Write("mic.pcm", PatternBytes(7000, 1));
  Write("pic.jpg", PatternBytes(3000, 2));
}

void DemoFixture::Write(const std::string& name, const std::string& content) const {
  WriteFile(Path(name), content);
}

std::vector<std::string> DemoFixture::Required(std::vector<std::string> more) {
  std::vector<std::string> args = {"--apikey", kApiKey, "--mic_file", "mic.pcm",
                                   "--jpeg_file", "pic.jpg"};
  // Extra arguments go last so that a case can repeat a flag: MissingMicFileSendsOnlySilence
  // passes a second --mic_file and relies on it winning.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> DemoFixture::Env(const std::string& script) const {
  // The script must be on disk before the process starts, so building the environment also writes
  // the file. A second run in the same fixture replaces it.
  WriteFile(Path("script.txt"), script);
  return {"LD_LIBRARY_PATH=" ZORVIK_DOUBLE_DIR, "ZORVIK_DOUBLE_SCRIPT=" + Path("script.txt"),
          "ZORVIK_DOUBLE_RECORD=" + Path("record.jsonl")};
}

DemoRun DemoFixture::Collect(ProcessResult result) const {
  DemoRun run;
  run.dir = dir_;
  run.result = std::move(result);
  std::istringstream in(ReadFile(Path("record.jsonl")));
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value entry;
    // Lines that do not parse as JSON are dropped, so `record` may hold fewer entries than the
    // file has lines.
    if (reader->parse(line.data(), line.data() + line.size(), &entry, nullptr)) {
      run.record.push_back(entry);
    }
  }
  return run;
}

namespace {

std::vector<std::string> DemoArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZORVIK_DEMO_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

DemoRun DemoFixture::Run(const std::vector<std::string>& args, const std::string& script,
                         std::chrono::seconds limit) const {
  Process process(DemoArgv(args), Env(script), dir_);
  if (!process.Start()) return DemoRun();
  return Collect(process.Wait(limit));
}

Process* DemoFixture::Start(const std::vector<std::string>& args, const std::string& script) {
  // The fixture keeps ownership. The returned pointer is good until the next Start() or the end of
  // the fixture.
  process_.reset(new Process(DemoArgv(args), Env(script), dir_));
  process_->Start();
  return process_.get();
}

DemoRun DemoFixture::Finish(std::chrono::seconds limit) {
  // Needs an earlier Start(), since process_ is null until then. The record is read only after the
  // wait.
  return Collect(process_->Wait(limit));
}

}  // namespace zorviktest
