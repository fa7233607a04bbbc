// The SDK's own log lines for one conversation: filtered by level, sent to the
// log callback through the dispatch queue and, with save_log, to a file.
#include "logger.h"

#include <sys/time.h>
#include <time.h>

#include <utility>

#include "event_dispatcher.h"
#include "file_writer.h"

namespace convsdk {

namespace {

// Turns log calls into bounded single lines and passes them on. Log filters by level and cleans
// the text, then under the logger's lock posts a stamped copy to the FileWriter and pushes the
// bare line to the dispatcher, so both get lines in the same order. Posted jobs share the LogFile,
// whose own lock guards the stream while the writer's thread uses it.
char LevelLetter(ConvLogLevel level) {
  switch (level) {
    case kConvLogLevelVerbose:
      return 'V';
    case kConvLogLevelDebug:
      return 'D';
    case kConvLogLevelInfo:
      return 'I';
    case kConvLogLevelWarning:
      return 'W';
    case kConvLogLevelError:
      return 'E';
    case kConvLogLevelNone:
      break;
  }
  return '?';
}

std::string Timestamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[40];
  const size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // strftime's count leaves out the terminating null, so the milliseconds overwrite it: 7042
  // microseconds give ".007".
  snprintf(text + length, sizeof(text) - length, ".%03ld",
           static_cast<long>(now.tv_usec / 1000));
  return text;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void AppendEscaped(unsigned char c, std::string* out) {
  switch (c) {
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 0xf];
}

// The length of the UTF-8 sequence that starts at `at`: 0 unless it is
// complete, shortest and a printable code point (no surrogate, no C1 control).
size_t Utf8Length(const std::string& text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t code;
  // 0x80 to 0xbf only continue a character, 0xc0 and 0xc1 could only start overlong forms, and
  // 0xf5 upward lies past the last code point.
  if (lead >= 0xc2 && lead < 0xe0) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead < 0xf5) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  // Overlong forms and C1 controls show only in the decoded value: e0 80 af gives 0x2f, and c2 85
  // gives 0x85.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
      (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f) {
    return 0;
  }
  return length;
}

// Every line: no control character (a line is one line), and a bounded size.
std::string SafeLine(std::string line) {
  bool clean = line.size() <= kMaxLogLineBytes;
  for (char c : line) clean = clean && !IsControl(static_cast<unsigned char>(c));
  if (clean) return line;
  std::string safe;
  size_t at = 0;
  // The limit is tested before each byte, so an escape begun at 4095 may end at 4099. Escapes can
  // also push a line over the limit that came in within it.
  for (; at < line.size() && safe.size() < kMaxLogLineBytes; ++at) {
    const auto c = static_cast<unsigned char>(line[at]);
    if (IsControl(c)) {
      AppendEscaped(c, &safe);
    } else {
      safe += static_cast<char>(c);
    }
  }
  if (at < line.size()) {
    // Cut at a character's start, not inside it.
    while (!safe.empty() && (static_cast<unsigned char>(safe.back()) & 0xc0) == 0x80) {
      safe.pop_back();
    }
    if (!safe.empty() && static_cast<unsigned char>(safe.back()) >= 0xc0) safe.pop_back();
    safe += "...(" + std::to_string(line.size()) + " bytes)";
  }
  return safe;
}

}  // namespace

std::string QuoteForLog(const std::string& text) {
  std::string quoted = "\"";
  size_t at = 0;
  // The limit counts bytes of the text, not of the result: 256 control bytes can become 1024
  // characters.
  while (at < text.size() && at < kMaxQuotedBytes) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const size_t length = Utf8Length(text, at);
      if (length > 0) {
        // A character that would cross the limit is left out whole: a two-byte one at 255 ends the
        // quote there, and the size note follows.
        if (at + length > kMaxQuotedBytes) break;
        quoted.append(text, at, length);
        at += length;
        continue;
      }
      AppendEscaped(c, &quoted);
    } else if (IsControl(c)) {
      AppendEscaped(c, &quoted);
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += static_cast<char>(c);
    }
    ++at;
  }
  quoted += '"';
  if (at < text.size()) quoted += "...(" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

// ---- LogFile ------------------------------------------------------------------

bool LogFile::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return false;
  long size = -1;
  // What the file already holds counts toward the limit.
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  full_ = false;
  return true;
}

void LogFile::Write(const std::string& lines) {
  zorvik::MutexLock lock(&mu_);
  if (file_ == nullptr || full_) return;
  // Landing exactly on the limit is allowed: at 90 of 100 bytes, 10 more are written, while 11
  // bring the note instead. The note itself is not held to the limit.
  if (size_ + lines.size() > max_bytes_) {
    full_ = true;
    const std::string note = "convsdk: the log file reached its limit of " +
                             std::to_string(max_bytes_) + " bytes; later lines are not written\n";
    size_ += std::fwrite(note.data(), 1, note.size(), file_);
  } else {
    size_ += std::fwrite(lines.data(), 1, lines.size(), file_);
  }
  std::fflush(file_);
}

void LogFile::Close() {
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// ---- Logger -------------------------------------------------------------------

Logger::Logger(EventDispatcher* dispatcher, std::string prefix)
    : prefix_(std::move(prefix)), dispatcher_(dispatcher) {}

Logger::~Logger() { CloseFile(); }

bool Logger::OpenFile(const std::string& path, FileWriter* writer, uint64_t max_bytes) {
  auto file = std::make_shared<LogFile>(max_bytes);
  if (writer == nullptr || !file->Open(path)) return false;
  // The new file is open by now, so a failed open keeps the old one. CloseFile takes mu_ itself
  // and must run before the lock below.
  CloseFile();
  zorvik::MutexLock lock(&mu_);
  file_ = std::move(file);
  writer_ = writer;
  file_lines_dropped_ = 0;
  return true;
}

void Logger::CloseFile() {
  zorvik::MutexLock lock(&mu_);
  if (file_ == nullptr) return;
  // Closed on the disk thread, after the lines before it.
  writer_->Post(0, [file = std::move(file_)] { file->Close(); });
  // If the writer had already stopped, the close job was dropped, and the file closes with its
  // last owner through ~LogFile.
  file_.reset();
  writer_ = nullptr;
}

void Logger::DetachDispatcher() {
  // Log pushes while holding mu_, so once this returns no Log call is still inside the dispatcher.
  zorvik::MutexLock lock(&mu_);
  dispatcher_ = nullptr;
}

bool Logger::PostToFileLocked(std::string text) {
  // Read before the move below, since the order in which arguments are evaluated is not fixed.
  const size_t size = text.size();
  return writer_->Post(size, [file = file_, text = std::move(text)] { file->Write(text); });
}

void Logger::Log(ConvLogLevel level, const std::string& text) {
  if (!Enabled(level)) return;
  std::string line = SafeLine(prefix_ + " " + text);
  zorvik::MutexLock lock(&mu_);
  if (file_ != nullptr) {
    // The disk thread is far behind: lines are dropped, and counted in a line
    // of their own once there is room again.
    if (file_lines_dropped_ > 0 &&
        PostToFileLocked(Timestamp() + " W " + prefix_ + " " +
                         std::to_string(file_lines_dropped_) +
                         " log lines not written: the disk is too slow\n")) {
      file_lines_dropped_ = 0;
    }
    // A count still above 0 means the note was refused, so this line is not tried either and
    // cannot land ahead of the note. With 3 dropped and the note taken, the count restarts at 0
    // and becomes 1 if this line is refused.
    if (file_lines_dropped_ > 0 ||
        !PostToFileLocked(Timestamp() + " " + LevelLetter(level) + " " + line + "\n")) {
      ++file_lines_dropped_;
    }
  }
  if (dispatcher_ != nullptr) dispatcher_->PushLog(level, std::move(line));
}

}  // namespace convsdk
