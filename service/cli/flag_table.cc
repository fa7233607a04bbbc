/*
 * Serves one list of Flag records in three ways: reading argv, printing wrapped help and printing
 * a Markdown table. The factories fill a record and wrap the caller's typed setter in the common
 * signature of set, so Parse can treat switches, texts and numbers alike. Parse looks up each
 * option, fetches its value, checks a number's range and only then calls set. It answers the two
 * help options through its return value and leaves the printing to the caller.
 */
#include "cli/flag_table.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <sstream>

namespace zorvik::cli {
namespace {

constexpr size_t kHelpColumn = 27;
constexpr size_t kWidth = 80;

std::string Usage(const Flag& flag) {
  return flag.arg.empty() ? flag.name : flag.name + " " + flag.arg;
}

std::string WithoutCodeMarks(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c != '`') plain += c;
  }
  return plain;
}

// Words laid into lines of at most width - indent, the first after head.
void Wrap(const std::string& head, const std::string& text, std::ostream& out) {
  std::istringstream words(text);
  std::string word;
  std::string line = head;
  // A head of 26 or more characters would leave less than two spaces before the text, so it gets a
  // line of its own.
  if (line.size() + 1 >= kHelpColumn) {
    out << line << "\n";
    line.clear();
  }
  line.resize(kHelpColumn, ' ');
  bool empty = true;
  while (words >> word) {
    // A line may fill all 80 columns. The empty test lets a word longer than the 53 columns of
    // text overflow instead of leaving a blank line before it.
    if (!empty && line.size() + 1 + word.size() > kWidth) {
      out << line << "\n";
      line.assign(kHelpColumn, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  out << line << "\n";
}

// A table cell: a | inside it would end the cell.
std::string Cell(const std::string& text) {
  std::string cell;
  for (char c : text) {
    if (c == '|') cell += '\\';
    cell += c;
  }
  return cell;
}

}  // namespace

bool ParseNumber(const std::string& text, long min, long max, long* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

Flag Switch(std::string name, std::string help, std::function<void()> set) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  // arg stays empty, which tells Parse to take no value from argv.
  flag.set = [set = std::move(set)](const std::string&, long) {
    set();
    return std::string();
  };
  return flag;
}

Flag Text(std::string name, std::string arg, std::string default_text, std::string help,
          std::function<void(const std::string&)> set) {
  Flag flag;
  flag.name = std::move(name);
  flag.arg = std::move(arg);
  flag.default_text = std::move(default_text);
  flag.help = std::move(help);
  flag.set = [set = std::move(set)](const std::string& value, long) {
    set(value);
    return std::string();
  };
  return flag;
}

Flag Number(std::string name, std::string default_text, long min, long max, std::string help,
            std::function<void(long)> set) {
  Flag flag;
  flag.name = std::move(name);
  flag.arg = "N";
  flag.default_text = std::move(default_text);
  flag.help = std::move(help);
  // Makes Parse check min and max before set runs. default_text is only printed, never parsed or
  // stored.
  flag.number = true;
  flag.min = min;
  flag.max = max;
  flag.set = [set = std::move(set)](const std::string&, long n) {
    set(n);
    return std::string();
  };
  return flag;
}

Parsed Parse(const std::vector<Flag>& flags, const std::string& program, int argc,
             const char* const* argv, std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    // Options take effect as they are read: those before a help option or an error have already
    // been set.
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Parsed::kHelp;
    if (arg == "--help-markdown") return Parsed::kMarkdown;
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == arg) flag = &f;
    }
    if (flag == nullptr) {
      err << program << ": unknown option " << arg << " (see --help)\n";
      return Parsed::kError;
    }
    std::string value;
    if (!flag->arg.empty()) {
      if (i + 1 >= argc) {
        err << program << ": " << arg << " needs a value (see --help)\n";
        return Parsed::kError;
      }
      // The next argument is taken whatever it looks like, so "--host --help" sets the host to
      // "--help". Advancing i keeps the value from being read as an option.
      value = argv[++i];
    }
    long n = 0;
    if (flag->number && !ParseNumber(value, flag->min, flag->max, &n)) {
      err << program << ": bad value for " << arg << " (" << flag->min << " to " << flag->max
          << ")\n";
      return Parsed::kError;
    }
    const std::string wrong = flag->set(value, n);
    if (!wrong.empty()) {
      err << program << ": " << arg << ": " << wrong << "\n";
      return Parsed::kError;
    }
  }
  return Parsed::kOk;
}

void PrintHelp(const std::vector<Flag>& flags, const std::string& title, std::ostream& out) {
  out << title << "\n\n";
  for (const Flag& flag : flags) {
    std::string text = WithoutCodeMarks(flag.help);
    if (!flag.default_text.empty()) text += " (default " + WithoutCodeMarks(flag.default_text) + ")";
    Wrap("  " + Usage(flag), text, out);
  }
  // Parse handles these two before its lookup, so they are not in the table and need lines here.
  Wrap("  --help", "this text", out);
  Wrap("  --help-markdown", "the flags as a Markdown table (the documentation's)", out);
}

void PrintMarkdown(const std::vector<Flag>& flags, std::ostream& out) {
  out << "| Flag | Default | Meaning |\n|---|---|---|\n";
  for (const Flag& flag : flags) {
    out << "| `" << Cell(Usage(flag)) << "` | " << Cell(flag.default_text) << " | "
        << Cell(flag.help) << " |\n";
  }
}

}  // namespace zorvik::cli
