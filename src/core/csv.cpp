/*
 * Reads and writes CSV through libcsv. The file is fed to the parser in blocks, and its callbacks
 * gather fields until a record ends, then hand them to the caller's function. A Reader passed as
 * the context pointer carries the unfinished record, the count and the first error between them.
 */
#include "core/csv.h"

#include <csv.h>

#include <cstdio>
#include <memory>

#include "core/text.h"

namespace core::csv {

namespace {

struct Reader {
  const std::function<bool(size_t, const std::vector<std::string>&)>* on_row = nullptr;
  std::vector<std::string> fields;
  // Records completed so far, not physical lines; an error inside an unfinished record therefore
  // names number + 1.
  size_t number = 0;
  size_t max_field = 0;
  bool stop = false;
  std::string error;
};

void on_field(void* data, size_t len, void* ctx) {
  auto* r = static_cast<Reader*>(ctx);
  // Setting stop does not interrupt csv_parse, which still runs through the rest of the block, so
  // both callbacks must ignore what follows.
  if (r->stop) return;
  if (len > r->max_field) {
    r->error = "linha " + std::to_string(r->number + 1) + ": um campo passa de " + std::to_string(r->max_field / 1024) +
               " KB";
    r->stop = true;
    return;
  }
  r->fields.emplace_back(static_cast<const char*>(data ? data : ""), data ? len : 0);
}

void on_record(int, void* ctx) {
  auto* r = static_cast<Reader*>(ctx);
  if (r->stop) return;
  ++r->number;
  for (const auto& f : r->fields)
    if (!is_valid_utf8(f)) {
      r->error = "linha " + std::to_string(r->number) + ": o texto não está em UTF-8";
      r->stop = true;
      return;
    }
  // A refusal by the caller leaves error empty, so read_file reports it as success.
  if (!(*r->on_row)(r->number, r->fields)) r->stop = true;
  r->fields.clear();
}

// Blanks around a field are part of it, as a spreadsheet writes them.
int no_space(unsigned char) { return 0; }

}  // namespace

std::string read_file(const std::string& path,
                      const std::function<bool(size_t, const std::vector<std::string>&)>& on_row, size_t max_field) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return "não foi possível abrir " + path;
  csv_parser p{};
  // The strict flags turn a misplaced quote into a parse error, and a quote still open at the end
  // into a csv_fini failure.
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) return "sem memória para ler o CSV";
  csv_set_space_func(&p, no_space);
  Reader r;
  r.on_row = &on_row;
  r.max_field = max_field;
  char buf[64 * 1024];
  size_t n = 0;
  while (!r.stop && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (csv_parse(&p, buf, n, on_field, on_record, &r) != n) {
      r.error = "linha " + std::to_string(r.number + 1) + ": " +
                (csv_error(&p) == CSV_EPARSE ? std::string("aspas malformadas") : csv_strerror(csv_error(&p)));
      r.stop = true;
    }
  }
  // csv_fini delivers a last record that has no line break. After a stop it is skipped, since a
  // quote left open in the block would replace the real outcome with its own error.
  if (!r.stop && csv_fini(&p, on_field, on_record, &r) != 0)
    r.error = "linha " + std::to_string(r.number + 1) + ": aspas abertas e não fechadas";
  csv_free(&p);
  return r.error;
}

std::string row(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& v = fields[i];
    if (v.find_first_of(",\"\r\n") == std::string::npos) {
      out += v;
      continue;
    }
    // Sized for the worst case, every byte a quote, plus the enclosing pair; csv_write's count
    // then trims it. For a"b, 8 bytes are reserved and 6 kept.
    std::string quoted(v.size() * 2 + 2, '\0');
    quoted.resize(csv_write(quoted.data(), quoted.size(), v.data(), v.size()));
    out += quoted;
  }
  return out + "\r\n";
}

}  // namespace core::csv
