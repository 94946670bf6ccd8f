// The knowledge agents' retrieval benchmark (bench/retrieval runs it): agents holding
// about 1 MB and 20 MB of documents in a fresh database file; the time of one question
// through the index against the direct ranking that tokenises every chunk, the first
// question (which builds the index) and adding a 1 MB document. Not part of the product.
//
//   bench_retrieval [--sizes 1,20] [--questions 200] [--direct 20] [--adds 5]
//                   [--date D] [--commit C] [--machine M]
//
// Prints Markdown table rows; progress goes to stderr.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "agents/crm_agent.h"
#include "store/crm_db.h"
#include "store/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

// Read the clock before calling this inside a larger expression or loop body: the span ends at the
// call itself, so whatever runs after it is not counted.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
  size_t runs = 0;
  double median = 0, min = 0, max = 0;
};

// Takes its own copy because it sorts, so the caller's samples keep their order. An even count
// averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. No samples give a
// row of zeros.
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.runs = v.size();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Words of a made-up Portuguese-like language with Zipf-distributed frequencies: a few
// very common words (every chunk has them) and a long tail of rare ones, as real
// documents have.
class Corpus {
 public:
  // One generator serves text() and question(), so the order and number of calls decide what each
  // one returns. Asking for more questions also changes the documents drawn after them.
  explicit Corpus(unsigned seed) : m_rng(seed) {
    const char* syllables[] = {"ma", "pe", "ri", "to", "ção", "lu", "nha", "gra", "des", "vo",
                               "são", "que", "bra", "ti", "fe", "mo", "ên", "cia", "ta", "dor"};
    for (int i = 0; i < 30000; ++i) {
      std::string w;
      int n = 1 + i % 4;
      // Spells the low base-20 digits of x as syllables. For i = 1, n is 2 and x is 7932: digits
      // 12 and 16 give "braên", then "1" is appended. Different i may give the same word (0 and
      // 1940 both give "ti0"), and their weights then add up.
      for (int k = 0, x = i * 7919 + 13; k < n; ++k, x /= 20) w += syllables[x % 20];
      w += std::to_string(i % 97);
      m_words.push_back(w);
    }
    std::vector<double> weights;
    // Weight falls with rank: 1 for the first word, about 0.48 for the second, 0.09 for the tenth.
    // The distribution normalises them, so they need not sum to 1.
    for (size_t i = 0; i < m_words.size(); ++i) weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.05));
    m_pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string text(size_t bytes) {
    std::string s;
    // The loop passes the target by less than one word and its separator, at most 24 bytes here,
    // so the spare 64 avoid a reallocation.
    s.reserve(bytes + 64);
    while (s.size() < bytes) {
      s += m_words[m_pick(m_rng)];
      s += (m_rng() % 15 == 0) ? ".\n" : " ";
    }
    return s;
  }

  std::string question() {
    std::string q = "Qual";
    // Draws 3 to 8 words with the documents' own frequencies, so questions mix common words, with
    // long posting lists, and rare ones.
    for (int i = 0, n = 3 + static_cast<int>(m_rng() % 6); i < n; ++i) q += " " + m_words[m_pick(m_rng)];
    return q + "?";
  }

 private:
  std::mt19937 m_rng;
  std::vector<std::string> m_words;
  std::discrete_distribution<size_t> m_pick;
};

// Resident memory of this process (VmRSS), in MB.
double rss_mb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024;
}

// The first match wins, and a name in last place, with no value after it, is ignored.
std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return fallback;
}

void row(const std::string& lead, const std::string& measure, const Stats& s) {
  std::printf("| %s | %s | %zu | %.2f | %.2f | %.2f |\n", lead.c_str(), measure.c_str(), s.runs, s.median, s.min,
              s.max);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // "1,20" yields 1, then 20; the piece without a comma empties rest and ends the loop.
  for (std::string rest = arg(argc, argv, "sizes", "1,20"); !rest.empty();) {
    const size_t comma = rest.find(',');
    sizes.push_back(std::atoi(rest.substr(0, comma).c_str()));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  const int questions = std::atoi(arg(argc, argv, "questions", "200").c_str());
  const int direct_questions = std::atoi(arg(argc, argv, "direct", "20").c_str());
  const int adds = std::atoi(arg(argc, argv, "adds", "5").c_str());
  const std::string lead = arg(argc, argv, "date", "?") + " | " + arg(argc, argv, "commit", "?") + " | " +
                           arg(argc, argv, "machine", "?");

  const auto dir = std::filesystem::temp_directory_path() / ("brenvo-bench-retrieval-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Must come before init() and the first connection, so that the tables are created in the fresh
  // file.
  store::set_db_path((dir / "brenvo.db").string());
  crm_db::init();
  {
    auto c = store::connect();
    c.db().exec("INSERT INTO crm_agents (id, name, active) VALUES (1, 'Bench', 1)");
  }

  Corpus corpus(20261221);
  std::vector<std::string> asked;
  for (int i = 0; i < questions; ++i) asked.push_back(corpus.question());

  long long agent = 0;
  for (int mb : sizes) {
    ++agent;
    {
      auto c = store::connect();
      // Agent 1 already exists, hence OR IGNORE. Each size gets its own agent and so starts
      // without an index.
      c.db().exec("INSERT OR IGNORE INTO crm_agents (id, name, active) VALUES (" + std::to_string(agent) + ", 'B', 1)");
    }
    // Documents of about 100 KB, as a few dozen pages of text each.
    const size_t total = static_cast<size_t>(mb) << 20;
    size_t stored = 0;
    // No question has been asked of this agent yet, so add_document() finds no index and only
    // stores the chunks. 1 MB becomes ten documents of 102400 bytes and one of 24576.
    while (stored < total) {
      const size_t n = std::min<size_t>(100 << 10, total - stored);
      crm_agent::add_document(agent, "doc.txt", corpus.text(n));
      stored += n;
    }
    long long chunks = 0;
    {
      auto c = store::connect();
      chunks = core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM agent_chunks WHERE agent_id = ?", agent)
                   .value_or(0);
    }
    const std::string what = std::to_string(mb) + " MB (" + std::to_string(chunks) + " chunks)";
    std::cerr << "[bench] " << what << " stored\n";

    const double rss_before = rss_mb();
    auto t = Clock::now();
    // Creates the agent's index and tokenises every stored chunk; the time also includes ranking
    // and fetching the texts.
    crm_agent::retrieve(agent, asked.front());
    row(lead, what + ": first question, builds the index", stats({ms_since(t)}));
    std::cerr << "[bench] " << what << ": the index added " << (rss_mb() - rss_before) << " MB resident\n";

    std::vector<double> indexed;
    for (const auto& q : asked) {
      t = Clock::now();
      crm_agent::retrieve(agent, q);
      indexed.push_back(ms_since(t));
    }
    row(lead, what + ": `retrieve` per question, index", stats(indexed));

    std::vector<double> direct;
    size_t differ = 0;
    for (int i = 0; i < direct_questions && i < questions; ++i) {
      t = Clock::now();
      const auto d = crm_agent::_retrieve_direct(agent, asked[static_cast<size_t>(i)]);
      direct.push_back(ms_since(t));
      // Runs after the time is taken, so the indexed call is not charged to the direct one. Both
      // texts and order must match.
      differ += d != crm_agent::retrieve(agent, asked[static_cast<size_t>(i)]);
    }
    row(lead, what + ": per question, direct ranking" + (differ ? " (RESULTS DIFFER)" : ""), stats(direct));

    std::vector<double> added;
    const std::string one_mb = corpus.text(1 << 20);
    for (int i = 0; i < adds; ++i) {
      t = Clock::now();
      const long long doc = crm_agent::add_document(agent, "novo.txt", one_mb);
      added.push_back(ms_since(t));
      // Untimed; puts the stored chunks back as they were, so each add meets the same collection.
      crm_agent::delete_document(doc);
    }
    row(lead, what + ": add a 1 MB document (index kept up to date)", stats(added));
  }
  // With an error code, a failed removal does not throw and the finished run still exits with 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
