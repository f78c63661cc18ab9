// Errors as values: an Error carries the message shown to users; wrapping
// puts a context in front of the cause's message. Result<T> is the return
// type of every fallible call.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace norvane::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The full text shown to users, causes included.
  const std::string& message() const { return message_; }

  // Builds "<context>: <cause's message>".
  static Error Wrap(std::string context, const Error& cause) { return Error(context + ": " + cause.message_); }

 private:
  std::string message_;
};

// A value or the error that took its place. Not to be dropped: a failure
// that nobody looks at is a failure that never reaches the user.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  // What the monadic helpers of tl::expected (and_then, map) give back.
  Result(tl::expected<T, Error> e) : tl::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

inline tl::unexpected<Error> Unexpected(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

// Wraps a cause under a formatted context: Wrapf(cause, "could not read {}", name).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace norvane::base
