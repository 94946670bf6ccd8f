// What every command-line tool shares: its start, arguments, exit codes, waits that Ctrl+C
// ends, a question before a mass send, and text laid out in columns counted in characters.
#pragma once
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tools::cli {

inline constexpr int k_ok = 0;      // done
inline constexpr int k_failed = 1;  // a send refused, the gateway down, a missing file
inline constexpr int k_usage = 2;   // the command line itself is wrong

// The arguments after the tool's name: `--name` flags, `--name VALUE` options (for the names
// in `valued`), and the rest in order.
struct Args {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> options;
  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
};
Args parse(int argc, char** argv, const std::set<std::string>& valued = {});

// `--help` or `-h` anywhere.
bool wants_help(int argc, char** argv);

// A tool's usage text, printed to the stream given.
using Usage = void (*)(std::FILE* to);
// With `--help` or `-h` anywhere, prints the usage on standard output and answers true.
bool help_asked(int argc, char** argv, Usage usage);
// A wrong command line: "[tag] why" and the usage on standard error; answers k_usage.
int usage_error(const char* tag, Usage usage, const std::string& why);
// The start of a tool that works on the lead store: start(), the store's tables, and its
// arguments parsed.
Args open_store_tool(int argc, char** argv, const std::set<std::string>& valued = {});

// The start of a tool's work, after the process's boot: the interrupt handlers of pause()
// and interrupted().
void start();

// Waits `seconds` divided by BRENVO_TIMER_SCALE; false when Ctrl+C or SIGTERM came first.
bool pause(double seconds);
// Whether Ctrl+C or SIGTERM came.
bool interrupted();

// At a terminal, asks `question` and waits for "s"; true without asking when standard input
// is no terminal or `yes` (--sim) is set.
bool confirm(const std::string& question, bool yes);

// Text cut to `width` characters and padded with blanks to it (on the right, or on the left
// for `right`), counting characters, never bytes.
std::string col(const std::string& text, size_t width, bool right = false);
// Text padded with blanks to `width` characters (never cut), on the right or on the left.
std::string pad(const std::string& text, size_t width, bool right = false);
// Whole reais with commas between thousands, as the terminal reports write money: 35,000.
std::string reais(double value);
// Characters of UTF-8 text.
size_t chars(const std::string& text);
// A whole number with dots between thousands: 10.000.
std::string thousands(long long n);
// A duration as a person reads it: "45 s", "12 min", "3 h", "6 d".
std::string duration(double seconds);
// Whether standard error is a terminal (progress lines go there only).
bool progress_shown();

}  // namespace tools::cli
