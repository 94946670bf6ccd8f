// Reading JSON from outside (bodies, gateway and Meta records, answers of services)
// without trusting its shape. Include only from .cpp files: it pulls in json.hpp.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

// Texts nested deeper than this are refused as malformed.
inline constexpr size_t k_max_json_depth = 64;

// Whether no array or object in `text` is nested deeper than `max_depth` (strings are
// skipped, so brackets inside them do not count). Linear, no allocation.
bool json_nesting_within(std::string_view text, size_t max_depth);

// Parses `text` into `out`; false for malformed text or nesting over k_max_json_depth.
bool parse_json(std::string_view text, nlohmann::json& out);

// A member of an object, or null for anything else.
const nlohmann::json& member(const nlohmann::json& v, const char* key);

// The text of a string value; empty for anything else.
std::string text_of(const nlohmann::json& v);

// The text of an object's field: a string as it is, a number as its digits; empty when
// the field is absent, null or of another kind, or `v` is not an object. Never trims:
// a caller that wants trimmed input says so with core::trim.
std::string text_field(const nlohmann::json& v, const char* key);

}  // namespace core
