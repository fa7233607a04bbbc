// Printable client text for log lines; see log_text.h.
#include "log_text.h"

namespace zorvik {

std::string Printable(const std::string& text, size_t max_bytes) {
  std::string out;
  const size_t take = text.size() > max_bytes ? max_bytes : text.size();
  out.reserve(take + 3);
  for (size_t i = 0; i < take; ++i) {
    const char ch = text[i];
    out.push_back(ch >= 0x20 && ch < 0x7F ? ch : '?');
  }
  if (take < text.size()) out += "...";
  return out;
}

}  // namespace zorvik
