// The value of a call that can fail as expected (an outside service, parsing): either
// the value or the reason, never an exception.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace core {

template <typename T>
class [[nodiscard]] Result {
 public:
  static Result ok(T value) { return Result(std::move(value), {}); }
  static Result fail(std::string error) { return Result(std::nullopt, std::move(error)); }

  bool has_value() const { return m_value.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Only after checking has_value().
  T& value() { return *m_value; }
  const T& value() const { return *m_value; }
  T value_or(T fallback) const { return m_value ? *m_value : std::move(fallback); }
  // The reason, in Portuguese as the user reads it; empty on success.
  const std::string& error() const { return m_error; }

 private:
  Result(std::optional<T> v, std::string e) : m_value(std::move(v)), m_error(std::move(e)) {}
  std::optional<T> m_value;
  std::string m_error;
};

}  // namespace core
