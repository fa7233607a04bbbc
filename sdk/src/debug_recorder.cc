// With debug_path and save_wav: records a conversation's uplink and downlink
// audio to files, WAV for PCM and raw bytes for other formats.
#include "debug_recorder.h"

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace convsdk {

namespace {

void PutLe(unsigned char* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The 44-byte header of a 16-bit mono PCM WAV file holding `data_bytes`.
void WavHeader(unsigned char* header, int sample_rate, uint32_t data_bytes) {
  const uint32_t rate = static_cast<uint32_t>(sample_rate);
  std::memcpy(header, "RIFF", 4);
  PutLe(header + 4, 36 + data_bytes, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe(header + 16, 16, 4);        // fmt chunk size
  PutLe(header + 20, 1, 2);         // PCM
  PutLe(header + 22, 1, 2);         // mono
  PutLe(header + 24, rate, 4);
  PutLe(header + 28, rate * 2, 4);  // byte rate
  PutLe(header + 32, 2, 2);         // block align
  PutLe(header + 34, 16, 2);        // bits per sample
  std::memcpy(header + 36, "data", 4);
  PutLe(header + 40, data_bytes, 4);
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string SafeFileNamePart(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                      c == '-';
    safe += keep ? c : '_';
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "task";
  return safe.substr(0, 128);
}

std::string MakeTaskDirectory(const std::string& debug_path, const std::string& task_id) {
  if (debug_path.empty()) return std::string();
  // Each missing level of debug_path, then the task's own folder.
  for (size_t slash = debug_path.find('/', 1); slash != std::string::npos;
       slash = debug_path.find('/', slash + 1)) {
    MakeDirectory(debug_path.substr(0, slash));
  }
  if (!MakeDirectory(debug_path)) return std::string();
  const std::string directory = debug_path + "/" + SafeFileNamePart(task_id);
  if (!MakeDirectory(directory)) return std::string();
  return directory;
}

bool AudioFile::Open(const std::string& path_base, const std::string& format,
                     int sample_rate) {
  const bool wav = format == "pcm";
  const std::string path = wav ? path_base + ".wav" : path_base + "." + format + ".raw";
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  if (wav) {
    unsigned char header[44];
    WavHeader(header, sample_rate, 0);
    std::fwrite(header, 1, sizeof(header), file);
  }
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  wav_ = wav;
  data_bytes_ = 0;
  sample_rate_ = sample_rate;
  return true;
}

void AudioFile::Write(const uint8_t* data, size_t size) {
  zorvik::MutexLock lock(&mu_);
  if (file_ == nullptr || size == 0) return;
  data_bytes_ += std::fwrite(data, 1, size, file_);
}

void AudioFile::Close() {
  zorvik::MutexLock lock(&mu_);
  if (file_ == nullptr) return;
  if (wav_) {
    // A WAV file holds at most 4 GiB of data; the sizes saturate beyond.
    const uint64_t limit = 0xFFFFFFFFu - 36;
    const uint32_t bytes = static_cast<uint32_t>(data_bytes_ < limit ? data_bytes_ : limit);
    unsigned char header[44];
    WavHeader(header, sample_rate_, bytes);
    if (std::fseek(file_, 0, SEEK_SET) == 0) std::fwrite(header, 1, sizeof(header), file_);
  }
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace convsdk
