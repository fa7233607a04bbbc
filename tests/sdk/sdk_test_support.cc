// What the SDK's connection tests share: an event and log recorder for the
// callbacks, init parameters, and throwaway TLS certificates.
#include "sdk_test_support.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_peer.h"

namespace convsdk_test {

// Runs once per SDK event, with `self` as the Recorder given as user data. It copies everything
// out of the event into a RecordedEvent, so tests never hold a pointer into the SDK's object. The
// order matters: record under the lock, wake the waiters, then run the hook.
void Recorder::OnEvent(convsdk::ConvEvent* event, void* self) {
  auto* recorder = static_cast<Recorder*>(self);
  if (recorder->destroyed.load()) recorder->calls_after_destroy.fetch_add(1);
  // fetch_add returns the previous value, so anything but 0 means another event callback is still
  // running. The matching fetch_sub comes after the hook, so a slow hook widens the window in
  // which an overlap is caught.
  if (recorder->in_callback_.fetch_add(1) != 0) recorder->overlapping_calls.fetch_add(1);
  RecordedEvent recorded;
  recorded.type = event->GetMsgType();
  // Ids are never null; a null here would crash the copy, so say so first.
  EXPECT_NE(event->GetTaskId(), nullptr);
  EXPECT_NE(event->GetDialogId(), nullptr);
  EXPECT_NE(event->GetRoundId(), nullptr);
  EXPECT_NE(event->GetAllResponse(), nullptr);
  // EXPECT_NE reports a failure but does not stop the function, so each copy still needs its own
  // null check. A null leaves the field as an empty string.
  if (event->GetTaskId() != nullptr) recorded.task_id = event->GetTaskId();
  if (event->GetDialogId() != nullptr) recorded.dialog_id = event->GetDialogId();
  if (event->GetRoundId() != nullptr) recorded.round_id = event->GetRoundId();
  if (event->GetAllResponse() != nullptr) recorded.response = event->GetAllResponse();
  recorded.type_name = event->GetMsgTypeString(-1);
  recorded.state = event->GetDialogStateChanged();
  recorded.binary = event->GetBinaryData();
  EXPECT_EQ(static_cast<size_t>(event->GetBinaryDataSize()), recorded.binary.size());
  {
    std::lock_guard<std::mutex> lock(recorder->mu_);
    recorder->events_.push_back(recorded);
  }
  recorder->cv_.notify_all();
  // The hook is called without mu_ held, so it may use Events() or Count() without deadlocking.
  // Waiters were already notified, so a test can wake before its hook has finished.
  if (recorder->hook) recorder->hook(recorded);
  recorder->in_callback_.fetch_sub(1);
}

// Log lines only take the lock and do not touch in_callback_, so a log call made during an event
// callback is not counted as an overlap.
void Recorder::OnLog(convsdk::ConvLogLevel level, const char* line, void* self) {
  auto* recorder = static_cast<Recorder*>(self);
  if (recorder->destroyed.load()) recorder->calls_after_destroy.fetch_add(1);
  std::lock_guard<std::mutex> lock(recorder->mu_);
  recorder->logs_.emplace_back(static_cast<int>(level), line != nullptr ? line : "");
}

// Returns a copy taken under the lock, so callers can iterate while callbacks keep appending.
std::vector<RecordedEvent> Recorder::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<int> Recorder::Types(bool with_binary) const {
  std::vector<int> types;
  for (const RecordedEvent& event : Events()) {
    if (with_binary || event.type != convsdk::ConvEvent::kBinary) types.push_back(event.type);
  }
  return types;
}

// Counts over Types() with its default argument, so binary events are included and Count(kBinary)
// works.
int Recorder::Count(int type) const {
  int count = 0;
  for (int seen : Types()) count += seen == type ? 1 : 0;
  return count;
}

// Checks `done` against the whole history before sleeping and again after each wake-up, so an
// event that came earlier is not missed. `done` runs with mu_ held: it must use the vector it is
// given, because calling Events() or Count() there would lock the same mutex twice. Returns false
// if the limit passes with `done` still false.
bool Recorder::WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                       std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done(events_); });
}

// Any earlier event of this type satisfies the wait at once. To wait for a second occurrence, use
// WaitFor with a predicate that counts.
bool Recorder::WaitForType(int type, std::chrono::milliseconds limit) const {
  return WaitFor(
      [type](const std::vector<RecordedEvent>& events) {
        for (const RecordedEvent& event : events) {
          if (event.type == type) return true;
        }
        return false;
      },
      limit);
}

std::vector<std::pair<int, std::string>> Recorder::Logs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logs_;
}

void RemoveTree(const std::string& path) {
  // Certificates() leaves dir empty when setup fails, and the exit handler still passes it here.
  if (path.empty()) return;
  // FTW_DEPTH visits the contents before their directory, since remove() fails on a directory that
  // is not empty. FTW_PHYS does not follow symbolic links, so nothing outside the tree is deleted.
  // A nonzero result from remove() ends the walk.
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, struct FTW*) { return remove(name); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string InitParams(const std::string& url, const Json::Value& extra) {
  Json::Value root(Json::objectValue);
  root["url"] = url;
  root["apikey"] = kApiKey;
  root["app_id"] = "app";
  root["workspace_id"] = "workspace";
  root["mode"] = "full_duplex";
  root["task_id"] = "T1";
  root["log_level"] = "debug";
  root["upstream"]["audio_format"] = "pcm";
  root["upstream"]["sample_rate"] = 16000;
  root["downstream"]["audio_format"] = "pcm";
  root["downstream"]["sample_rate"] = 24000;
  root["client_info"]["location"]["city_name"] = "杭州市";
  // The default `extra` is a null value and is skipped. The merge is shallow: passing {"upstream":
  // {"sample_rate": 8000}} replaces the whole upstream object, so audio_format is gone unless
  // repeated.
  if (extra.isObject()) {
    for (const std::string& name : extra.getMemberNames()) root[name] = extra[name];
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root);
}

const TestCertificates& Certificates() {
  static const TestCertificates certificates = [] {
    TestCertificates made;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/convsdk-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return made;
    made.dir = dir;
    const bool ok =
        MakeCertificate(made.dir, "trusted", {"localhost", "127.0.0.1"}, &made.trusted_cert,
                        &made.trusted_key) &&
        MakeCertificate(made.dir, "untrusted", {"localhost", "127.0.0.1"},
                        &made.untrusted_cert, &made.untrusted_key) &&
        MakeCertificate(made.dir, "wrongname", {"otherhost.test"}, &made.wrong_name_cert,
                        &made.wrong_name_key);
    // On failure the partly filled folder goes and every path returned is empty; the environment
    // variables stay as they were.
    if (!ok) {
      RemoveTree(made.dir);
      return TestCertificates();
    }
    const std::string bundle = made.dir + "/bundle.pem";
    std::ofstream out(bundle);
    for (const std::string& file : {made.trusted_cert, made.wrong_name_cert}) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      out << text.str();
    }
    out.close();
    // Only our bundle: the system store must not make a test pass by accident.
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", made.dir.c_str(), 1);
    return made;
  }();
  // Registered after `certificates` is constructed, so at exit the handler runs before that object
  // is destroyed and can still read dir.
  static const bool cleanup_registered =
      std::atexit([] { RemoveTree(Certificates().dir); }) == 0;
  (void)cleanup_registered;
  return certificates;
}

}  // namespace convsdk_test
