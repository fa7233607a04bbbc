// A program's command-line flags as one table: parsing, --help and the
// Markdown table of the documentation all come from it, so they cannot
// drift apart.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace zorvik::cli {

struct Flag {
  std::string name;          // "--port"
  std::string arg;           // what it takes, "N"; empty for a switch
  std::string default_text;  // shown as is; empty when there is none
  // One text for --help and the documentation; `code` is marked as in
  // Markdown and shown without the marks in --help.
  std::string help;
  // A number's accepted range, checked before set is called.
  bool number = false;
  long min = 0;
  long max = 0;
  // Takes the value ("" for a switch; number holds a number's value).
  // Returns what is wrong with it, or "".
  std::function<std::string(const std::string& value, long number)> set;
};

// The factories of the usual kinds.
Flag Switch(std::string name, std::string help, std::function<void()> set);
Flag Text(std::string name, std::string arg, std::string default_text, std::string help,
          std::function<void(const std::string&)> set);
Flag Number(std::string name, std::string default_text, long min, long max, std::string help,
            std::function<void(long)> set);

// A whole decimal number in [min, max].
bool ParseNumber(const std::string& text, long min, long max, long* out);

enum class Parsed { kOk, kHelp, kMarkdown, kError };

// Reads argv against the table. --help and --help-markdown are always
// there; errors are written to err as "PROGRAM: what is wrong".
Parsed Parse(const std::vector<Flag>& flags, const std::string& program, int argc,
             const char* const* argv, std::ostream& err);

// --help: a line of what the program is, then each flag with its text
// wrapped to 80 columns and its default.
void PrintHelp(const std::vector<Flag>& flags, const std::string& title, std::ostream& out);

// The documentation's table: | Flag | Default | Meaning |.
void PrintMarkdown(const std::vector<Flag>& flags, std::ostream& out);

}  // namespace zorvik::cli
