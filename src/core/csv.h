// CSV files (RFC 4180: commas, double-quote quoting, line breaks inside quotes), read as a
// stream of rows and written field by field.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace core::csv {

// Reads `path` block by block; calls `on_row(number, fields)` for every record, the first
// (the header) being number 1, and stops early when it answers false. A UTF-8 byte-order
// mark stays in the first field (the caller decides what it means). Answers an empty text,
// or the reason in Portuguese naming the record where reading stopped: a file that cannot
// be opened, an unclosed quote, a field over `max_field` bytes, text that is not UTF-8.
std::string read_file(const std::string& path,
                      const std::function<bool(size_t number, const std::vector<std::string>& fields)>& on_row,
                      size_t max_field = 1 << 20);

// One line of CSV (with its "\r\n"): each field quoted when it holds a comma, a quote or a
// line break, quotes doubled.
std::string row(const std::vector<std::string>& fields);

}  // namespace core::csv
