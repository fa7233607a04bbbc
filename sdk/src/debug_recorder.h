// With debug_path and save_wav: records a conversation's uplink and downlink
// audio to files, WAV for PCM and raw bytes for other formats.
#ifndef CONVSDK_SRC_DEBUG_RECORDER_H_
#define CONVSDK_SRC_DEBUG_RECORDER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "zorvik/mutex.h"

namespace convsdk {

// One recording file; thread-safe.
class AudioFile {
 public:
  AudioFile() = default;
  ~AudioFile() { Close(); }
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // `format` "pcm" (16-bit mono at `sample_rate`) gives `<path_base>.wav`,
  // any other `<path_base>.<format>.raw`. False when it cannot be created.
  bool Open(const std::string& path_base, const std::string& format, int sample_rate)
      EXCLUDES(mu_);
  void Write(const uint8_t* data, size_t size) EXCLUDES(mu_);
  // Fills in the WAV sizes and closes.
  void Close() EXCLUDES(mu_);

 private:
  zorvik::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  bool wav_ GUARDED_BY(mu_) = false;
  uint64_t data_bytes_ GUARDED_BY(mu_) = 0;
  int sample_rate_ GUARDED_BY(mu_) = 0;
};

// Where a conversation's debug files go: `<debug_path>/<task id>/`, created
// when missing. The task id is reduced to characters that are safe in a file
// name. Empty when the folder cannot be made.
std::string MakeTaskDirectory(const std::string& debug_path, const std::string& task_id);

// The task id as a file name part: [A-Za-z0-9._-] kept, others become '_'.
std::string SafeFileNamePart(const std::string& text);

}  // namespace convsdk

#endif  // CONVSDK_SRC_DEBUG_RECORDER_H_
