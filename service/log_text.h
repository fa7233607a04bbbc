// Client text as it may appear in a log line: printable ASCII only, so that a
// client cannot forge lines or send escape sequences to a terminal.
#ifndef ZORVIK_SERVICE_LOG_TEXT_H_
#define ZORVIK_SERVICE_LOG_TEXT_H_

#include <cstddef>
#include <string>

namespace zorvik {

// Every byte outside 0x20..0x7E becomes '?'; text over `max_bytes` is cut
// and ends in "...".
std::string Printable(const std::string& text, size_t max_bytes = 40);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LOG_TEXT_H_
