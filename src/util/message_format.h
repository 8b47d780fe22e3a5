#pragma once

// The message templates of the daemon's log lines and error texts: %s %d %v %+v %q %x %%.
// A template written in the source is checked when the program is compiled: one verb per
// argument, each verb one the argument's type prints. A template that only exists at run time
// is passed as RuntimeTemplate(text) and filled as well as its arguments allow.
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
// The same text, appended to `out` without a string of its own.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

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
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (verb == 's' || verb == 'v') {
      AppendDuration(out, ns);
    } else {
      PrintString(out, FormatDuration(ns), verb, plus);
    }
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
// Format, appending to `out`: a caller that reuses its string fills a template without allocating.
void FormatTo(std::string& out, std::string_view tmpl, std::span<const FormatArg> args);

// Fills a template whose verbs have already been matched to the arguments (or need not be).
template <class... Args>
std::string Fill(std::string_view tmpl, const Args&... args) {
  const FormatArg erased[] = {FormatArg(&args, &detail::PrintErased<std::remove_cvref_t<Args>>)...,
                              FormatArg(nullptr, nullptr)};
  return Format(tmpl, std::span<const FormatArg>(erased, sizeof...(Args)));
}

template <class... Args>
void FillTo(std::string& out, std::string_view tmpl, const Args&... args) {
  const FormatArg erased[] = {FormatArg(&args, &detail::PrintErased<std::remove_cvref_t<Args>>)...,
                              FormatArg(nullptr, nullptr)};
  FormatTo(out, tmpl, std::span<const FormatArg>(erased, sizeof...(Args)));
}

// Whether PrintValue gives a value of T a sensible text under the verb: not an error marker such
// as "%!d(string=...)", and not a text that merely ignores the verb (a record's text under %x).
template <class T>
constexpr bool PrintsUnder(char verb) {
  if constexpr (std::is_same_v<T, bool>) {
    return verb == 'v' || verb == 's';
  } else if constexpr (std::is_same_v<T, char>) {
    return verb != 'd';
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return verb == 'v' || verb == 's';
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, Error>) {
    return verb != 'd';
  } else if constexpr (IsDuration<T>::value || HasMessageText<T> || HasAppendMessageText<T>) {
    return verb == 'v' || verb == 's' || verb == 'q';
  } else if constexpr (IsOptional<T>::value) {
    return PrintsUnder<typename T::value_type>(verb);
  } else if constexpr (IsVector<T>::value) {
    if (std::is_same_v<typename T::value_type, std::uint8_t> && verb == 'x') return true;
    return PrintsUnder<typename T::value_type>(verb);
  } else {
    return false;
  }
}

enum class TemplateFault {
  kNone,
  kMoreVerbsThanArguments,
  kFewerVerbsThanArguments,
  kVerbOtherThanSDVQX,
  kEndsInsideAVerb,
  kVerbCannotPrintArgument,
};

struct TemplateCheck {
  TemplateFault fault = TemplateFault::kNone;
  std::size_t argument = 0;  // for kVerbCannotPrintArgument
  char verb = 0;
};

// Walks the template the way Format does and matches each verb to its argument.
template <class... Args>
constexpr TemplateCheck CheckTemplate(std::string_view tmpl) {
  constexpr bool (*prints[])(char) = {&PrintsUnder<std::remove_cvref_t<Args>>..., nullptr};
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    if (i + 1 >= tmpl.size()) return {TemplateFault::kEndsInsideAVerb};
    char verb = tmpl[++i];
    bool plus = false;
    if (verb == '+') {
      if (i + 1 >= tmpl.size()) return {TemplateFault::kEndsInsideAVerb};
      plus = true;
      verb = tmpl[++i];
    }
    if (verb == '%' && !plus) continue;
    if (std::string_view("sdvqx").find(verb) == std::string_view::npos || (plus && verb != 'v')) {
      return {TemplateFault::kVerbOtherThanSDVQX};
    }
    if (next >= sizeof...(Args)) return {TemplateFault::kMoreVerbsThanArguments};
    if (!prints[next](verb)) return {TemplateFault::kVerbCannotPrintArgument, next, verb};
    ++next;
  }
  if (next < sizeof...(Args)) return {TemplateFault::kFewerVerbsThanArguments};
  return {};
}

// Never defined: a template that fails its check calls one of these while it is being compiled,
// and the compiler's message names the fault (and the argument's type).
void TemplateHasMoreVerbsThanArguments();
void TemplateHasFewerVerbsThanArguments();
void TemplateHasAVerbOtherThanSDVQX();
void TemplateEndsInsideAVerb();
template <class T>
void PercentDCannotPrint();
template <class T>
void PercentXCannotPrint();
template <class T>
void PercentQCannotPrint();
template <class T>
void PercentSOrVCannotPrint();

template <class T>
consteval void ReportVerb(char verb) {
  switch (verb) {
    case 'd': PercentDCannotPrint<T>(); break;
    case 'x': PercentXCannotPrint<T>(); break;
    case 'q': PercentQCannotPrint<T>(); break;
    default: PercentSOrVCannotPrint<T>();
  }
}

template <class... Args>
consteval void RequireFits(std::string_view tmpl) {
  const TemplateCheck check = CheckTemplate<Args...>(tmpl);
  switch (check.fault) {
    case TemplateFault::kNone: break;
    case TemplateFault::kMoreVerbsThanArguments: TemplateHasMoreVerbsThanArguments(); break;
    case TemplateFault::kFewerVerbsThanArguments: TemplateHasFewerVerbsThanArguments(); break;
    case TemplateFault::kVerbOtherThanSDVQX: TemplateHasAVerbOtherThanSDVQX(); break;
    case TemplateFault::kEndsInsideAVerb: TemplateEndsInsideAVerb(); break;
    case TemplateFault::kVerbCannotPrintArgument: {
      std::size_t k = 0;
      ((k++ == check.argument ? ReportVerb<std::remove_cvref_t<Args>>(check.verb) : void()), ...);
      break;
    }
  }
}

}  // namespace detail

// A template that is not written in the source (read from a file, an error's message handed on
// as a template). It is filled as at run time it can be: a verb without its argument prints
// "%!v(MISSING)", an argument without its verb "%!(EXTRA ...)".
struct RuntimeTemplate {
  explicit RuntimeTemplate(std::string_view t) : text(t) {}
  std::string_view text;
};

// A template for the argument types Args: a string literal (or other constant) is checked when
// the call is compiled; anything else has to come as RuntimeTemplate.
template <class... Args>
class CheckedTemplate {
public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval CheckedTemplate(const S& text) : text_(text) {
    detail::RequireFits<Args...>(text_);
  }
  CheckedTemplate(RuntimeTemplate t) : text_(t.text) {}

  std::string_view text() const { return text_; }

private:
  std::string_view text_;
};

// The template parameter of the functions below; the arguments alone decide the types.
template <class... Args>
using MessageTemplate = CheckedTemplate<std::type_identity_t<Args>...>;

// Fills a printf-style template the way the daemon's messages expect.
template <class... Args>
std::string Sprintf(MessageTemplate<Args...> tmpl, const Args&... args) {
  return detail::Fill(tmpl.text(), args...);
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
std::unexpected<Error> Errorf(MessageTemplate<Args...> tmpl, const Args&... args) {
  return Fail(Error(detail::Fill(tmpl.text(), args...), FirstCause(args...)));
}

}  // namespace zorlin::util
