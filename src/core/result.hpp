/*
 * Carries either a result or a failure text out of a call, with both constructors implicit so that
 * a function can return a plain value or `err(...)` directly. Callers test the outcome first, then
 * read the side that is present.
 */
#pragma once
// A value or an error text: how every fallible operation of the program answers.
// Errors are texts, never exceptions across module boundaries.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tk {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Needs ok(): on a failed result std::get throws std::bad_variant_access, and so do `*` and
  // `->`, which come through here.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e.text)) {}

  // Presence decides, not content: `err("")` is still a failure.
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only after a failure: dereferencing the empty optional of a success is undefined, with no
  // exception as in the primary template.
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

}  // namespace tk
