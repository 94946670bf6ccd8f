#include "core/documents.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <unicode/utf8.h>
#include <zip.h>

#include "core/text.h"

namespace core {

const char* const k_not_text_error = "O arquivo não parece ser texto. Envie .txt, .md, .csv, .pdf ou .docx.";

namespace {

// Collects text up to the character budget; past it, appends are ignored and the
// reader is told to stop.
class Budget {
 public:
  explicit Budget(size_t max_chars) : m_max(max_chars) {}

  // Appends valid UTF-8; false once the budget is spent.
  bool append(std::string_view s) {
    if (m_full) return false;
    size_t i = 0;
    while (i < s.size()) {
      if (m_chars == m_max) {
        m_full = true;
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const size_t step = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      m_out.append(s.data() + i, std::min(step, s.size() - i));
      i += step;
      ++m_chars;
    }
    return true;
  }
  bool full() const { return m_full; }
  bool empty() const { return m_chars == 0; }
  std::string take() { return std::move(m_out); }

 private:
  size_t m_max;
  size_t m_chars = 0;
  bool m_full = false;
  std::string m_out;
};

// The bytes as UTF-8, invalid sequences dropped.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0) out.append(s.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

std::string without_blank_ends(std::string s) { return trim(s); }

// Plain text: UTF-8 with a stray bad byte here and there is still text (those bytes are
// dropped); a zero byte, or many bytes that are neither valid UTF-8 nor usual control
// characters, mean a binary file.
bool looks_binary(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  size_t bad = 0;
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7F) ++bad;
  }
  return bad * 10 > s.size();
}

bool has_suffix(const std::string& name, const char* suffix) {
  const std::string lower = ascii_lower(name);
  const size_t n = std::strlen(suffix);
  return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
}

// ------------------------------------------------------------------ PDF

void quiet_poppler(const std::string&, void*) {}

Result<DocumentText> read_pdf(std::string_view bytes, const DocumentLimits& limits) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Result<DocumentText>::fail("O PDF é grande demais.");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return Result<DocumentText>::fail("O PDF está corrompido ou incompleto.");
  if (doc->is_locked()) return Result<DocumentText>::fail("O PDF está protegido por senha: envie uma cópia sem senha.");
  Budget out(limits.max_chars);
  const int pages = doc->pages();
  for (int i = 0; i < pages && !out.full(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto utf8 = page->text().to_utf8();
    const std::string text = without_blank_ends(valid_utf8(std::string_view(utf8.data(), utf8.size())));
    if (text.empty()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(text);
  }
  if (out.empty()) return Result<DocumentText>::fail("O PDF não tem texto para ler (é uma digitalização?).");
  DocumentText r;
  r.kind = DocumentKind::pdf;
  r.truncated = out.full();
  r.text = out.take();
  return Result<DocumentText>::ok(std::move(r));
}

// ------------------------------------------------------------------ zipped documents

// An opened zip archive over the caller's buffer, with a shared cap on what is unpacked.
class Archive {
 public:
  Archive(std::string_view bytes, size_t max_unpacked) : m_left(max_unpacked) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src != nullptr) {
      m_zip = zip_open_from_source(src, ZIP_RDONLY, &err);
      if (m_zip == nullptr) zip_source_free(src);
    }
    zip_error_fini(&err);
  }
  ~Archive() {
    if (m_zip != nullptr) zip_discard(m_zip);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool is_open() const { return m_zip != nullptr; }
  bool has(const char* name) const { return zip_name_locate(m_zip, name, 0) >= 0; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < n; ++i)
      if (const char* name = zip_get_name(m_zip, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
    return out;
  }

  enum class Read { ok, missing, damaged, too_big, locked };

  // Unpacks one entry, counting its bytes against the cap (the sizes an archive states
  // are not trusted: reading stops when the cap is passed). With `prefix` set, stops
  // without error once that many bytes are in hand, and says so in `cut`.
  Read read(const std::string& name, std::string& out, size_t prefix = 0, bool* cut = nullptr) {
    const zip_int64_t idx = zip_name_locate(m_zip, name.c_str(), 0);
    if (idx < 0) return Read::missing;
    zip_file_t* f = zip_fopen_index(m_zip, static_cast<zip_uint64_t>(idx), 0);
    if (f == nullptr) {
      const int code = zip_error_code_zip(zip_get_error(m_zip));
      return code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP ? Read::locked
                                                                                               : Read::damaged;
    }
    out.clear();
    char buf[65536];
    Read result = Read::ok;
    while (true) {
      const zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        result = Read::damaged;
        break;
      }
      if (n == 0) break;
      if (prefix > 0 && out.size() >= prefix) {
        if (cut) *cut = true;
        break;
      }
      if (static_cast<size_t>(n) > m_left) {
        result = Read::too_big;
        break;
      }
      m_left -= static_cast<size_t>(n);
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return result;
  }

 private:
  zip_t* m_zip = nullptr;
  size_t m_left;
};

// Element names without their namespace prefix ("w:p" → "p"): writers choose prefixes.
const char* local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

bool is(const pugi::xml_node& n, const char* name) { return std::strcmp(local_name(n), name) == 0; }

// Paragraph text of a word-processing document, in document order; nested paragraphs
// (text boxes, notes) become paragraphs of their own.
class ParagraphWalker {
 public:
  ParagraphWalker(DocumentKind kind, Budget& out) : m_kind(kind), m_out(out) {}

  void walk(const pugi::xml_node& node) {
    for (const auto& child : node.children()) {
      if (m_out.full()) return;
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (m_kind == DocumentKind::odt && m_depth > 0) text(collapse(child.value()));
        continue;
      }
      if (child.type() != pugi::node_element) continue;
      if (skipped(child)) continue;
      if (is_paragraph(child)) {
        flush();
        ++m_depth;
        walk(child);
        --m_depth;
        flush();
        continue;
      }
      if (m_kind == DocumentKind::docx) {
        if (is(child, "t")) {
          text(child.child_value());
          continue;
        }
        if (is(child, "tab")) text("\t");
        if (is(child, "br") || is(child, "cr")) text("\n");
      } else {
        if (is(child, "s")) {
          text(std::string(static_cast<size_t>(std::clamp(child.attribute("text:c").as_int(1), 1, 1000)), ' '));
          continue;
        }
        if (is(child, "tab")) text("\t");
        if (is(child, "line-break")) text("\n");
      }
      walk(child);
    }
  }

  void finish() { flush(); }

 private:
  bool is_paragraph(const pugi::xml_node& n) const {
    return is(n, "p") || (m_kind == DocumentKind::odt && is(n, "h"));
  }
  // Text a reader never sees: the fallback copy of an alternative content (the same
  // text again), deleted tracked changes, field codes, comments.
  bool skipped(const pugi::xml_node& n) const {
    if (m_kind == DocumentKind::docx) return is(n, "Fallback") || is(n, "delText") || is(n, "instrText");
    return is(n, "annotation") || is(n, "tracked-changes") || is(n, "note-citation");
  }
  // OpenDocument collapses white space inside paragraphs; spaces that count are <text:s>.
  static std::string collapse(const char* s) {
    std::string out;
    for (const char* p = s; *p != '\0'; ++p) out += (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
    return out;
  }
  void text(const std::string& s) { m_cur += s; }
  void flush() {
    const std::string p = without_blank_ends(valid_utf8(m_cur));
    m_cur.clear();
    if (p.empty()) return;
    if (!m_out.empty()) m_out.append("\n");
    m_out.append(p);
  }

  DocumentKind m_kind;
  Budget& m_out;
  std::string m_cur;
  int m_depth = 0;
};

const unsigned k_xml_options = pugi::parse_default | pugi::parse_ws_pcdata;
// Budgets below this many characters read a Word or OpenDocument text's XML only in part.
constexpr size_t k_prefix_chars_max = 1'000'000;

std::string cell_text(const pugi::xml_node& node) {
  std::string out;
  for (const auto& t : node.select_nodes(".//*[local-name()='t']")) out += t.node().child_value();
  return out;
}

// The number in "xl/worksheets/sheet12.xml", or -1 for any other name.
long sheet_number(const std::string& name) {
  static const std::string prefix = "xl/worksheets/sheet";
  if (!starts_with(name, prefix) || name.size() <= prefix.size() + 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
    return -1;
  long long n = 0;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || digits.size() > 6 || digits_only(digits) != digits || !parse_long(digits, n)) return -1;
  return static_cast<long>(n);
}

Result<DocumentText> read_zipped(Archive& zip, DocumentKind kind, const DocumentLimits& limits) {
  const auto fail_read = [&](Archive::Read r) {
    switch (r) {
      case Archive::Read::too_big:
        return Result<DocumentText>::fail(
            fmt::format("O documento descompactado passa de {} MB.", limits.max_unpacked / (1024 * 1024)));
      case Archive::Read::locked:
        return Result<DocumentText>::fail("O documento está protegido por senha: envie uma cópia sem senha.");
      default:
        return Result<DocumentText>::fail("O documento está corrompido ou incompleto.");
    }
  };
  Budget out(limits.max_chars);
  std::string xml;
  bool cut = false;
  if (kind == DocumentKind::docx || kind == DocumentKind::odt) {
    // A small budget needs only the start of the text: markup seldom takes more than a
    // few hundred bytes per character, so the XML is read only that far and the tree
    // parsed up to the cut.
    const size_t prefix = limits.max_chars < k_prefix_chars_max ? std::max<size_t>(limits.max_chars * 256, 1 << 20) : 0;
    const auto r = zip.read(kind == DocumentKind::docx ? "word/document.xml" : "content.xml", xml, prefix, &cut);
    if (r != Archive::Read::ok) return fail_read(r);
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), k_xml_options) && !cut)
      return Result<DocumentText>::fail("O documento está corrompido ou incompleto.");
    xml.clear();
    ParagraphWalker walker(kind, out);
    walker.walk(doc);
    walker.finish();
  } else {
    std::vector<std::string> shared;
    const auto rs = zip.read("xl/sharedStrings.xml", xml);
    if (rs == Archive::Read::ok) {
      pugi::xml_document doc;
      if (!doc.load_buffer(xml.data(), xml.size(), k_xml_options))
        return Result<DocumentText>::fail("O documento está corrompido ou incompleto.");
      for (const auto& si : doc.document_element().children())
        if (is(si, "si")) shared.push_back(cell_text(si));
    } else if (rs != Archive::Read::missing) {
      return fail_read(rs);
    }
    std::map<long, std::string> sheets;
    for (const auto& name : zip.names())
      if (long n = sheet_number(name); n >= 0) sheets.emplace(n, name);
    for (const auto& [n, name] : sheets) {
      if (out.full()) break;
      const auto r = zip.read(name, xml);
      if (r != Archive::Read::ok) return fail_read(r);
      pugi::xml_document doc;
      if (!doc.load_buffer(xml.data(), xml.size(), k_xml_options))
        return Result<DocumentText>::fail("O documento está corrompido ou incompleto.");
      bool sheet_started = false;
      for (const auto& row : doc.select_nodes("//*[local-name()='sheetData']/*[local-name()='row']")) {
        std::string line;
        bool any = false;
        for (const auto& c : row.node().children()) {
          if (!is(c, "c")) continue;
          const std::string type = c.attribute("t").value();
          std::string value;
          pugi::xml_node v;
          for (const auto& k : c.children())
            if (is(k, "v")) v = k;
          if (type == "s") {
            const long long i = v ? v.text().as_llong(-1) : -1;
            if (i >= 0 && static_cast<size_t>(i) < shared.size()) value = shared[static_cast<size_t>(i)];
          } else if (type == "inlineStr") {
            value = cell_text(c);
          } else if (v) {
            value = v.child_value();
          }
          value = without_blank_ends(valid_utf8(value));
          if (!line.empty() || any) line += '\t';
          line += value;
          any = any || !value.empty();
        }
        if (!any) continue;
        while (!line.empty() && line.back() == '\t') line.pop_back();
        if (!out.empty()) out.append(sheet_started ? "\n" : "\n\n");
        sheet_started = true;
        if (!out.append(line)) break;
      }
    }
  }
  DocumentText r;
  r.kind = kind;
  r.truncated = out.full() || cut;
  r.text = out.take();
  return Result<DocumentText>::ok(std::move(r));
}

bool looks_pdf(std::string_view bytes) {
  // Some writers put a few bytes of junk before the header; readers accept it in the first kilobyte.
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

bool looks_zip(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

}  // namespace

std::string plain_filename(const std::string& given) {
  std::string name = given;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  for (unsigned char ch : name)
    if (ch >= 0x20 && ch != 0x7F) out += static_cast<char>(ch);
  if (!is_valid_utf8(out)) out.clear();
  out = utf8_truncate(trim(out), 200);
  if (out == "." || out == "..") out.clear();
  return out;
}

Result<DocumentText> read_document(std::string_view bytes, const std::string& filename, const DocumentLimits& limits) {
  try {
    if (looks_pdf(bytes)) return read_pdf(bytes, limits);
    if (looks_zip(bytes)) {
      Archive zip(bytes, limits.max_unpacked);
      if (!zip.is_open()) return Result<DocumentText>::fail("O documento está corrompido ou incompleto.");
      if (zip.has("word/document.xml")) return read_zipped(zip, DocumentKind::docx, limits);
      if (zip.has("xl/workbook.xml")) return read_zipped(zip, DocumentKind::xlsx, limits);
      if (zip.has("content.xml")) return read_zipped(zip, DocumentKind::odt, limits);
      return Result<DocumentText>::fail(k_not_text_error);
    }
    // Named as a document the reader knows, yet not one by content: a damaged file.
    for (const char* suffix : {".pdf", ".docx", ".odt", ".xlsx"})
      if (has_suffix(filename, suffix))
        return Result<DocumentText>::fail(
            fmt::format("O arquivo {} está corrompido ou não é um documento desse tipo.", suffix));
    std::string_view body = bytes;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (looks_binary(body)) return Result<DocumentText>::fail(k_not_text_error);
    Budget out(limits.max_chars);
    out.append(valid_utf8(body));
    DocumentText r;
    r.kind = DocumentKind::text;
    r.truncated = out.full();
    r.text = out.take();
    return Result<DocumentText>::ok(std::move(r));
  } catch (const std::exception&) {
    // Out of memory on a huge document, or a library's own failure: the file cannot be read.
    return Result<DocumentText>::fail("O documento não pôde ser lido.");
  }
}

}  // namespace core
