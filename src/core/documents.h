// The text of an uploaded document: plain text, PDF, Word (.docx), OpenDocument text
// (.odt) and spreadsheets (.xlsx), told apart by their content, not by their name.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

enum class DocumentKind { text, pdf, docx, odt, xlsx };

struct DocumentText {
  DocumentKind kind = DocumentKind::text;
  std::string text;        // valid UTF-8; invalid sequences of a plain text file are dropped
  bool truncated = false;  // reading stopped at the caller's character budget
};

// What the reader may spend on one document.
struct DocumentLimits {
  size_t max_chars = 0;                           // characters of text kept (code points)
  size_t max_unpacked = size_t{50} * 1024 * 1024;  // bytes read out of a zipped document
};

// Reads the text of `bytes`. PDF pages are joined with a blank line, Word and
// OpenDocument paragraphs with a line break, spreadsheet cells with tabs (rows by line
// breaks, sheets by a blank line). `filename` only sharpens the error of a damaged file.
// Fails, with a Portuguese reason for the user, on a binary file, a damaged, encrypted or
// text-less PDF, a zipped document that is damaged or unpacks past `max_unpacked`.
// Never throws for any input; safe from any thread.
Result<DocumentText> read_document(std::string_view bytes, const std::string& filename,
                                   const DocumentLimits& limits);

// An uploaded file's name as a plain file name: no folders, no control characters, at
// most 200 characters; empty when nothing usable is left (invalid UTF-8, "." or "..").
std::string plain_filename(const std::string& given);

// The message for content that is not text in any form the reader knows.
extern const char* const k_not_text_error;

}  // namespace core
