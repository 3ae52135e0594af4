#pragma once
// Errors as values: a Result holds either a value or an error text.

#include <string>
#include <utility>
#include <variant>

namespace zelta {

struct Error {
  std::string msg;
  // A network failure (server unreachable, connection lost), which some callers
  // answer differently from every other failure.
  bool network = false;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& err() const { return error().msg; }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that gives back nothing but success or an error.
class Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  const std::string& err() const { return err_.msg; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Error fail(std::string msg) {
  return Error{std::move(msg), false};
}

}  // namespace zelta
