// Extracting the text of large uploads for the clone's knowledge, one case per line of
// the table below. Each case runs in a child process of its own, so that its peak memory
// is its own: the figure given is how far the resident size rose above where it stood
// when the measured work began (the input built).
//
//   build/bench_clone_documents            every case
//   build/bench_clone_documents NAME...    the cases named
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clone/knowledge.h"
#include "core/documents.h"
#include "core/text.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- measuring

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 on).
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Measure {
  Clock::time_point start;
  long rss_kb = 0;
  Measure() : start(Clock::now()), rss_kb((reset_peak(), status_kb("VmRSS:"))) {}
  double ms() const { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
  double peak_mb() const { return static_cast<double>(status_kb("VmHWM:") - rss_kb) / 1024.0; }
};

// ---------------------------------------------------------------- inputs

unsigned next(unsigned& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

// Words from syllables, so that the text compresses about as well as real writing does.
std::string prose(size_t chars, unsigned seed) {
  static const char* k_syl[] = {"pre", "ço", "en", "tre", "ga", "pra", "zo", "ca", "sa", "mó", "vel", "so",
                                "fá", "me", "sa", "ti", "vo", "la", "do", "ra", "ção", "gar", "an", "tia"};
  std::string s;
  s.reserve(chars + 16);
  while (s.size() < chars) {
    const unsigned n = 1 + next(seed) % 4;
    for (unsigned i = 0; i < n; ++i) s += k_syl[next(seed) % 24];
    s += next(seed) % 9 ? " " : ". ";
  }
  return s;
}

// A PDF of `pages` pages; a page with text shows `lines` lines of prose, one without
// draws `strokes` lines (a price list's tables and rules, but no text).
std::string make_pdf(int pages, int lines, int strokes, bool text_everywhere) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  obj("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  unsigned seed = 7;
  for (int i = 0; i < pages; ++i) {
    std::string content;
    if (text_everywhere || i == pages - 1) {
      content = "BT /F1 9 Tf 40 800 Td 11 TL\n";
      for (int l = 0; l < lines; ++l) {
        std::string line = prose(90, seed + static_cast<unsigned>(i * 131 + l));
        std::string ascii;
        for (unsigned char c : line)
          if (c < 0x80 && c != '(' && c != ')' && c != '\\') ascii += static_cast<char>(c);
        content += "(" + ascii + ") Tj T*\n";
      }
      content += "ET\n";
    } else {
      for (int s = 0; s < strokes; ++s)
        content += std::to_string(40 + next(seed) % 500) + " " + std::to_string(40 + next(seed) % 760) + " m " +
                   std::to_string(40 + next(seed) % 500) + " " + std::to_string(40 + next(seed) % 760) + " l S\n";
    }
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  const size_t xref = out.size();
  char buf[32];
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A Word document of about `zipped_mb` megabytes once zipped.
std::string make_docx(size_t zipped_mb) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                    "wordprocessingml/2006/main\"><w:body>";
  unsigned seed = 11;
  // Prose of this kind zips to about a third of its size.
  while (xml.size() < zipped_mb * 3 * 1024 * 1024)
    xml += "<w:p><w:r><w:t>" + prose(300 + next(seed) % 400, next(seed)) + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  return ts::zip_archive({{"word/document.xml", xml}});
}

void extract(const char* what, const std::string& bytes, const std::string& name) {
  Measure m;
  const auto got = clone_agent::extract_text(bytes, name);
  // What the upload stores of it.
  const std::string stored = core::utf8_truncate(core::trim(got.text), clone_agent::k_max_document_chars);
  const double ms = m.ms();
  size_t chars = 0;
  for (unsigned char c : stored) chars += (c & 0xC0) != 0x80;
  std::printf("| %s | %.1f MB | %.1f ms | %.1f MB | %zu characters%s |\n", what,
              static_cast<double>(bytes.size()) / 1048576.0, ms, m.peak_mb(), chars,
              got.is_text ? "" : (" — " + got.text).c_str());
}

// For comparison: the same document read whole, as a reader without the stop would.
void read_whole(const char* what, const std::string& bytes, const std::string& name) {
  Measure m;
  core::DocumentLimits limits;
  limits.max_chars = 20'000'000;
  const auto got = core::read_document(bytes, name, limits);
  const double ms = m.ms();
  std::printf("| %s | %.1f MB | %.1f ms | %.1f MB | %zu bytes of text read |\n", what,
              static_cast<double>(bytes.size()) / 1048576.0, ms, m.peak_mb(), got ? got.value().text.size() : 0);
}

// ---------------------------------------------------------------- cases

struct Case {
  const char* name;
  std::function<void()> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"pdf_text", [] { extract("20 MB PDF, text on every page", make_pdf(5200, 40, 0, true), "tabela.pdf"); }},
      {"pdf_sparse",
       [] { extract("20 MB PDF, 10,000 pages of drawings, text on the last", make_pdf(10000, 40, 84, false), "tabela.pdf"); }},
      {"docx", [] { extract("5 MB DOCX", make_docx(5), "catalogo.docx"); }},
      {"pdf_text_whole", [] { read_whole("20 MB PDF, text on every page, read whole", make_pdf(5200, 40, 0, true), "tabela.pdf"); }},
      {"docx_whole", [] { read_whole("5 MB DOCX, read whole", make_docx(5), "catalogo.docx"); }},
  };
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  std::printf("| case | input | time | memory above the input | result |\n| --- | --- | --- | --- | --- |\n");
  std::fflush(stdout);
  int status = 0;
  for (const auto& c : cases()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    const pid_t child = fork();
    if (child == 0) {
      c.run();
      std::fflush(stdout);
      _exit(0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "%s: failed\n", c.name);
      status = 1;
    }
  }
  return status;
}
