#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zorlin::util {

// An expected failure: a message that the deciding layer logs once. Lower layers return it and
// wrap it with context; they do not log it.
class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  bool operator==(const Error&) const = default;

private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that produce no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zorlin::util
