// Turning SQLite result rows into JSON objects keyed by column name.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <SQLiteCpp/Statement.h>

namespace store {

// The statement's current row as an object: column name → value. INTEGER becomes a
// number (64-bit), REAL a double, TEXT a string (bytes unchanged), NULL null, and a BLOB a
// string of its bytes. When two columns share a name the later one wins, as in
// "SELECT p.*, u.name AS name". Call only after executeStep() answered true.
nlohmann::json row_to_json(SQLite::Statement& q);

// Every remaining row of the statement (stepping it to the end) as an array of objects.
nlohmann::json rows_to_json(SQLite::Statement& q);

}  // namespace store

// Page and handler code reads the plain name.
using store::row_to_json;
using store::rows_to_json;
