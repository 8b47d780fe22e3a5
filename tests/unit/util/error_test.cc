/*
 * Checks the wording ErrnoText gives each errno, and that an errno cause passed to Errorf survives
 * any number of wrappings, with both the text and errno_value checked per case.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/message_format.h"

namespace zorlin::util {
namespace {

// Besides the acronym rule, 0 reads as "success" and any number with no known text, negative ones
// included, falls back to "errno N".
TEST(ErrnoText, LowerCaseButAcronyms) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {ECONNREFUSED, "connection refused"},
      {ENODEV, "no such device"},
      {EACCES, "permission denied"},
      {EADDRINUSE, "address already in use"},
      // Lower-casing the first letter of an acronym would make nonsense of it.
      {EDOTDOT, "RFS specific error"},
      {ELIBSCN, ".lib section in a.out corrupted"},
      {0, "success"},
      {4242, "errno 4242"},
      {-1, "errno -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

// Errorf returns a std::unexpected<Error>, and this helper moves the Error out so the cases can
// hold plain Errors.
Error ErrorOf(std::unexpected<Error> u) { return std::move(u).error(); }

TEST(Error, CauseSurvivesWrapping) {
  // Passing Errno(ECONNREFUSED) both prints the errno text and makes it the error's cause.
  const Error inner = ErrorOf(Errorf("dial unix %s: connect: %s", "/run/wg0.sock", Errno(ECONNREFUSED)));
  const Error bare = ErrnoError(ENODEV);
  struct Case {
    const char* name;
    Error got;
    std::string text;
    int cause;
  };
  // The cause is taken from the arguments in order: the first one with an errno wins, and Errors
  // without one are skipped. Plain values such as the %d 2 never give a cause, so errno_value is
  // 0.
  const Case cases[] = {
      {"errno argument", inner, "dial unix /run/wg0.sock: connect: connection refused", ECONNREFUSED},
      {"bare errno", bare, "no such device", ENODEV},
      {"wrapped once", ErrorOf(Errorf("get wireguard device %s: %s", "wg0", inner)),
       "get wireguard device wg0: dial unix /run/wg0.sock: connect: connection refused",
       ECONNREFUSED},
      {"wrapped twice",
       ErrorOf(Errorf("up: %s", ErrorOf(Errorf("configure %s: %s", "wg0", bare)))),
       "up: configure wg0: no such device", ENODEV},
      // The first cause is the one the text leads with; a later one is only context.
      {"first cause wins", ErrorOf(Errorf("%s after %s", bare, inner)),
       "no such device after dial unix /run/wg0.sock: connect: connection refused", ENODEV},
      {"causeless inner skipped", ErrorOf(Errorf("%s; %s", Error("bad name"), bare)),
       "bad name; no such device", ENODEV},
      {"no cause", ErrorOf(Errorf("exit status %d", 2)), "exit status 2", 0},
      {"text only", Error("boom"), "boom", 0},
      {"wrapping a text only error", ErrorOf(Errorf("run: %s", Error("boom"))), "run: boom", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.message(), c.text) << c.name;
    EXPECT_EQ(c.got.errno_value(), c.cause) << c.name;
  }
}

}  // namespace
}  // namespace zorlin::util
