#pragma once

// The message templates of the daemon's log lines and error texts: %s %d %v %+v %q %x %%.
// A type joins by declaring, next to it, `std::string MessageText(const T&, bool plus)`; `plus` is
// set for %+v, where a record names its fields. A type with a large text on a busy path declares
// `void AppendMessageText(std::string& out, const T&, bool plus)` instead, which appends the same
// text to the message being made rather than to a string of its own.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace zorlin::util {

// Go's Duration text: "1.234567ms", "1.5s", "1m30s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A double-quoted string literal with Go's escapes; invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view s);

std::string Hex(std::string_view bytes);

// A value's text under a verb ('s', 'd', 'v', 'q', 'x'); `plus` for %+v.
class FormatArg {
public:
  using Printer = void (*)(std::string& out, const void* value, char verb, bool plus);

  FormatArg(const void* value, Printer printer) : value_(value), printer_(printer) {}
  void Print(std::string& out, char verb, bool plus) const { printer_(out, value_, verb, plus); }

private:
  const void* value_;
  Printer printer_;
};

namespace detail {

void PrintString(std::string& out, std::string_view s, char verb, bool plus);
void PrintInt(std::string& out, long long v, char verb);
void PrintUint(std::string& out, unsigned long long v, char verb);
void PrintDouble(std::string& out, double v, char verb);
void PrintBool(std::string& out, bool v, char verb);

template <class T>
concept HasMessageText = requires(const T& v) {
  { MessageText(v, true) } -> std::convertible_to<std::string>;
};

template <class T>
concept HasAppendMessageText = requires(std::string& out, const T& v) { AppendMessageText(out, v, true); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void PrintValue(std::string& out, const T& v, char verb, bool plus);

template <class T>
void PrintErased(std::string& out, const void* p, char verb, bool plus) {
  PrintValue(out, *static_cast<const T*>(p), verb, plus);
}

template <class T>
void PrintValue(std::string& out, const T& v, char verb, bool plus) {
  if constexpr (std::is_same_v<T, bool>) {
    PrintBool(out, v, verb);
  } else if constexpr (std::is_same_v<T, char>) {
    if (verb == 'q') {
      PrintInt(out, static_cast<unsigned char>(v), verb);
    } else {
      PrintString(out, std::string_view(&v, 1), verb, plus);
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    PrintInt(out, v, verb);
  } else if constexpr (std::is_integral_v<T>) {
    PrintUint(out, v, verb);
  } else if constexpr (std::is_enum_v<T>) {
    PrintInt(out, static_cast<long long>(v), verb);
  } else if constexpr (std::is_floating_point_v<T>) {
    PrintDouble(out, v, verb);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    PrintString(out, std::string_view(v), verb, plus);
  } else if constexpr (std::is_same_v<T, Error>) {
    PrintString(out, v.message(), verb, plus);
  } else if constexpr (IsDuration<T>::value) {
    PrintString(out, FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v)), verb,
                plus);
  } else if constexpr (HasMessageText<T>) {
    PrintString(out, MessageText(v, plus), verb == 'q' ? 'q' : 's', plus);
  } else if constexpr (HasAppendMessageText<T>) {
    if (verb == 'q') {
      std::string text;
      AppendMessageText(text, v, plus);
      PrintString(out, text, 'q', plus);
    } else {
      AppendMessageText(out, v, plus);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      PrintValue(out, *v, verb, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      if (verb == 'x') {
        out += Hex(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        return;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      PrintValue(out, e, verb, plus);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0,
                  "no Go text form for this type: declare MessageText(const T&, bool) or AppendMessageText");
  }
}

std::string Format(std::string_view tmpl, std::span<const FormatArg> args);

}  // namespace detail

// Fills a printf-style template the way the daemon's messages expect. A missing argument prints
// "%!v(MISSING)", surplus arguments are appended as "%!(EXTRA ...)".
template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  const FormatArg erased[] = {FormatArg(&args, &detail::PrintErased<std::remove_cvref_t<Args>>)...,
                          FormatArg(nullptr, nullptr)};
  return detail::Format(tmpl, std::span<const FormatArg>(erased, sizeof...(Args)));
}

// A value's default text form, as %v (or %+v) prints it.
template <class T>
std::string ToText(const T& v, bool plus = false) {
  std::string out;
  detail::PrintValue(out, v, 'v', plus);
  return out;
}

// An error whose message is a filled template, keeping the cause of an Error or Errno argument.
template <class... Args>
std::unexpected<Error> Errorf(std::string_view tmpl, const Args&... args) {
  return Fail(Error(Sprintf(tmpl, args...), FirstCause(args...)));
}

}  // namespace zorlin::util
