#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zorlin::util {

// An expected failure: a message that the deciding layer logs once. Lower layers return it and
// wrap it with context; they do not log it. Beside its text it keeps the errno of the system call
// that failed underneath, so a caller that must tell one failure from another (a device that is
// gone, a socket nobody serves) asks for the number rather than reading the text.
class Error {
public:
  Error() = default;
  explicit Error(std::string message, int errno_value = 0)
      : message_(std::move(message)), errno_(errno_value) {}

  const std::string& message() const noexcept { return message_; }
  // The errno behind this error, through any wrapping; 0 when no system call failed.
  int errno_value() const noexcept { return errno_; }
  bool operator==(const Error&) const = default;

private:
  std::string message_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that produce no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// strerror's description in the lower case of the daemon's other texts, an acronym kept as it is:
// "no such file or directory", "RFS specific error"; "errno 4242" for a number libc does not know.
std::string ErrnoText(int err);

// An errno as an argument of a message template: it prints as ErrnoText, and the error made from
// the template (Errorf) keeps the number as its cause.
struct Errno {
  explicit Errno(int err) : value(err) {}
  int value;
};
std::string MessageText(const Errno& e, bool plus);

// The error of a bare errno: its text and its number.
inline Error ErrnoError(int err) { return Error(ErrnoText(err), err); }

// The cause an error made from these template arguments keeps: that of the first argument that
// has one, so wrapping an error with context keeps the errno underneath.
inline int CauseOf(const Error& e) { return e.errno_value(); }
inline int CauseOf(const Errno& e) { return e.value; }
template <class T>
int CauseOf(const T&) {
  return 0;
}
template <class... Args>
int FirstCause(const Args&... args) {
  int cause = 0;
  ((cause = cause != 0 ? cause : CauseOf(args)), ...);
  return cause;
}

}  // namespace zorlin::util
