/*
 * Gives the command-line tools argument parsing, waits a signal can end, a yes/no question and
 * text layout. The signal handler only raises one atomic flag, which pause() polls and
 * interrupted() reads, so a tool's own loop decides where to stop. The handlers exist only after
 * start(), which open_store_tool() calls before it opens the store and parses.
 */
#include "tools/cli.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/env.h"
#include "core/service.h"
#include "core/text.h"
#include "store/db.h"

namespace tools::cli {

namespace {

// Nothing clears it: once a signal has come, later pause() calls return false at once.
std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

}  // namespace

// With `--desde` in `valued`, `--desde 5` becomes an option with value "5", whatever the next word
// looks like; as the last word it has no value and lands in `flags`. A bare `--` and single-dash
// words are positional.
Args parse(int argc, char** argv, const std::set<std::string>& valued) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
      if (valued.count(s) && i + 1 < argc) a.options[s] = argv[++i];
      else a.flags.insert(s);
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string s = argv[i]; s == "--help" || s == "-h") return true;
  return false;
}

bool help_asked(int argc, char** argv, Usage usage) {
  if (!wants_help(argc, argv)) return false;
  usage(stdout);
  return true;
}

int usage_error(const char* tag, Usage usage, const std::string& why) {
  std::fprintf(stderr, "[%s] %s\n", tag, why.c_str());
  usage(stderr);
  return k_usage;
}

Args open_store_tool(int argc, char** argv, const std::set<std::string>& valued) {
  start();
  db::init();
  return parse(argc, argv, valued);
}

void start() {
  struct sigaction sa {};
  // The zeroed sa_flags leaves SA_RESTART out, so a signal during the read in confirm() ends it,
  // which counts as a no.
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool pause(double seconds) {
  const double scale = core::parse_timer_scale(core::env("BRENVO_TIMER_SCALE"));
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds / scale));
  while (!g_interrupted) {
    const std::chrono::steady_clock::duration left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Slices of 50 ms at most, because the flag is only seen between sleeps.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

bool interrupted() { return g_interrupted; }

bool confirm(const std::string& question, bool yes) {
  if (yes || !::isatty(STDIN_FILENO)) return true;
  std::fprintf(stderr, "%s [s/N] ", question.c_str());
  std::fflush(stderr);
  char buf[16] = {};
  if (!std::fgets(buf, sizeof buf, stdin)) return false;
  // Only the first character counts, so "sim" and "yes" pass and an empty line is a no.
  return buf[0] == 's' || buf[0] == 'S' || buf[0] == 'y' || buf[0] == 'Y';
}

size_t chars(const std::string& text) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx): "Olá" is 4 bytes but 3 characters.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string col(const std::string& text, size_t width, bool right) {
  std::string cut = core::utf8_truncate(text, width);
  size_t n = chars(cut);
  std::string pad(width > n ? width - n : 0, ' ');
  return right ? pad + cut : cut + pad;
}

std::string pad(const std::string& text, size_t width, bool right) {
  size_t n = chars(text);
  std::string blanks(width > n ? width - n : 0, ' ');
  return right ? blanks + text : text + blanks;
}

std::string reais(double value) {
  std::string s = thousands(static_cast<long long>(std::llround(value)));
  for (auto& c : s)
    if (c == '.') c = ',';
  return s;
}

std::string thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes where a multiple of three digits remains: in 10000 that is at i = 2, giving
    // 10.000.
    if (i && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string duration(double seconds) {
  // Each larger unit starts at 1.5, which prints as 2: 89 gives "89 s", 90 gives "2 min".
  if (seconds < 90) return fmt::format("{:.0f} s", seconds);
  if (seconds < 90 * 60) return fmt::format("{:.0f} min", seconds / 60);
  if (seconds < 36 * 3600) return fmt::format("{:.0f} h", seconds / 3600);
  return fmt::format("{:.0f} d", seconds / 86400);
}

bool progress_shown() { return ::isatty(STDERR_FILENO); }

}  // namespace tools::cli
