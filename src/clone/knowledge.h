// The clone's knowledge base from files: which uploads it takes, the title an upload gets,
// and the text stored for it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace clone_agent {

// The accepted upload types (extensions, lower case), in alphabetical order.
const std::vector<std::string>& _UPLOAD_ALLOWED_EXT();

// The type of an uploaded name: the text after its last "." in lower case, empty without one.
std::string upload_type(const std::string& filename);

// "Tabela_de-precos.final.pdf" → "Tabela De Precos.Final": the last extension removed,
// "_" and "-" as spaces, each run of letters capitalised.
std::string upload_title(const std::string& filename);

// The most characters a knowledge item keeps of a document.
inline constexpr size_t k_max_document_chars = 15000;

struct Extracted {
  std::string text;     // what to store: the document's text, or a notice in parentheses
  bool is_text = true;  // false when `text` is a notice (type without extraction, or failure)
  std::string reason;   // for a failure: why, as the user reads it
};

// The text of a document by the type of the name it was uploaded under: plain text, PDF,
// Word, OpenDocument and spreadsheets through the one document reader, JSON indented
// again (5000 characters at most); ".doc" and ".rtf" get the fixed notice. Reading stops
// soon after k_max_document_chars. Never throws.
Extracted extract_text(std::string_view bytes, const std::string& filename);
// The same for a file on disk.
Extracted extract_text_from_file(const std::string& path, const std::string& filename);

}  // namespace clone_agent
