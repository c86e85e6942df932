#pragma once
// The failure of a server request, and a value-or-failure type for server requests.
#include <string>
#include <utility>
#include <variant>

namespace tk::api {

struct ServerError {
  enum Kind { Rejected, Message };

  Kind kind = Message;
  std::string text;  // the user text of a Message
  bool certificate = false;  // a Message that the server's certificate was refused

  static ServerError rejected() { return ServerError{Rejected, {}, false}; }
  static ServerError message(std::string t) { return ServerError{Message, std::move(t), false}; }

  bool is_rejected() const { return kind == Rejected; }
  // What the user sees.
  std::string display() const { return kind == Rejected ? "Неверный логин или пароль" : text; }
};

template <typename T>
class [[nodiscard]] ServerResult {
 public:
  ServerResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ServerResult(ServerError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const ServerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ServerError> v_;
};

}  // namespace tk::api
