#include "clone/knowledge.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/documents.h"
#include "core/json.h"
#include "core/text.h"

namespace clone_agent {

namespace {

constexpr const char* k_unsupported = "(formato não suportado para extração de texto)";
constexpr size_t k_max_json_chars = 5000;

Extracted failure(std::string why) {
  while (!why.empty() && why.back() == '.') why.pop_back();
  Extracted e;
  e.text = "(Erro ao extrair texto: " + why + ")";
  e.is_text = false;
  e.reason = why;
  return e;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

const std::vector<std::string>& _UPLOAD_ALLOWED_EXT() {
  static const std::vector<std::string> k{"csv", "doc", "docx", "json", "md", "odt", "pdf", "rtf", "txt", "xlsx"};
  return k;
}

std::string upload_type(const std::string& filename) {
  const size_t dot = filename.rfind('.');
  return dot == std::string::npos ? "" : core::ascii_lower(filename.substr(dot + 1));
}

std::string upload_title(const std::string& filename) {
  std::string stem = filename;
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.erase(dot);
  std::string out;
  out.reserve(stem.size());
  const auto* p = reinterpret_cast<const uint8_t*>(stem.data());
  const int32_t len = static_cast<int32_t>(stem.size());
  bool in_word = false;
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) continue;
    if (c == '_' || c == '-') c = ' ';
    if (u_isalpha(c)) {
      append_utf8(out, in_word ? u_tolower(c) : u_totitle(c));
      in_word = true;
    } else {
      append_utf8(out, c);
      in_word = false;
    }
  }
  return out;
}

Extracted extract_text(std::string_view bytes, const std::string& filename) {
  const std::string type = upload_type(filename);
  try {
    if (type == "json") {
      nlohmann::json doc;
      if (!core::parse_json(bytes, doc)) return failure("o arquivo não é um JSON válido (ou está aninhado demais)");
      Extracted e;
      e.text = core::utf8_truncate(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), k_max_json_chars);
      return e;
    }
    if (type == "txt" || type == "md" || type == "csv" || type == "pdf" || type == "docx" || type == "odt" ||
        type == "xlsx") {
      core::DocumentLimits limits;
      // A little beyond the stored length: blanks at the start are trimmed away later.
      limits.max_chars = k_max_document_chars + 1000;
      auto read = core::read_document(bytes, filename, limits);
      if (!read) return failure(read.error());
      Extracted e;
      e.text = std::move(read.value().text);
      return e;
    }
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
  Extracted e;
  e.text = k_unsupported;
  e.is_text = false;
  return e;
}

Extracted extract_text_from_file(const std::string& path, const std::string& filename) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("o arquivo não pôde ser aberto");
  std::ostringstream buf;
  buf << in.rdbuf();
  return extract_text(buf.str(), filename);
}

}  // namespace clone_agent
