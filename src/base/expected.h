// Error and Expected<T>: failures are values, shaped like std::expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors/errors.h"

namespace fq {

// A failure: a message, and the RunError it came from when it is one.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit Error(errors::RunError run_error)
      : message_(run_error.Text()), run_error_(std::move(run_error)) {}

  const std::string& message() const { return message_; }

  // The RunError this error carries whole, or nullptr for a plain error.
  const errors::RunError* run_error() const {
    return run_error_ ? &*run_error_ : nullptr;
  }

  // A plain error reading "<prefix>: <message>".
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message_);
  }

 private:
  std::string message_;
  std::optional<errors::RunError> run_error_;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value)
      : v_(std::move(value)) {}  // NOLINT: implicit like std::expected

  Expected(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }

  T& operator*() { return std::get<0>(v_); }

  const T& operator*() const { return std::get<0>(v_); }

  T* operator->() { return &std::get<0>(v_); }

  const T* operator->() const { return &std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;

  Expected(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }

  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace fq
