// The one exception of the data modules: a store operation that could not be done.
// The frame turns it into the JSON error or the notice of the route.
#pragma once
#include <stdexcept>
#include <string>

namespace store {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    failed,    // the database did not do it (locked, full, broken): 500
    conflict,  // a rule of the data refuses it (a duplicate, a row in use): 409
    not_found  // what it names does not exist: 404
  };
  Error(Kind kind, std::string user_message, const std::string& detail = "")
      : std::runtime_error(detail.empty() ? user_message : detail), m_kind(kind), m_message(std::move(user_message)) {}
  Kind kind() const { return m_kind; }
  // What the user is told, in Portuguese; the detail (what()) goes to the log only.
  const std::string& user_message() const { return m_message; }
  int status() const { return m_kind == Kind::conflict ? 409 : m_kind == Kind::not_found ? 404 : 500; }

 private:
  Kind m_kind;
  std::string m_message;
};

}  // namespace store
