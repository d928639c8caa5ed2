// The one process-wide logger. Every line goes to standard error as
//   YYYY/MM/DD hh:mm:ss message
// in local time, with a line break added unless the message already ends with one.
//
// A message made of several values joins them without a separator, except that a
// space goes between two neighbouring values of which neither is a text:
//   qlog::Print("exit status ", 3)   -> "exit status 3"
//   qlog::Print(1, 2, "x", 3)         -> "1 2x3"
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qlog {

namespace detail {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

inline void appendValue(std::string& out, std::string_view v) { out.append(v); }
inline void appendValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void appendValue(std::string& out, char v) { out.append(std::to_string(static_cast<int>(v))); }
template <std::integral T>
void appendValue(std::string& out, T v) {
  out.append(std::to_string(v));
}
// Floating-point values in the fewest digits that read back the same, as
// "%g" shows them: exponent form below 1e-4 and from 1e6 on ("1e+06").
void appendValue(std::string& out, double v);
void appendValue(std::string& out, float v);

template <class... Args>
std::string join(const Args&... args) {
  std::string out;
  bool prevText = true;  // no space before the first value
  [[maybe_unused]] auto one = [&](const auto& a) {
    using A = std::remove_cvref_t<decltype(a)>;
    constexpr bool isText = Text<A>;
    if (!isText && !prevText) out.push_back(' ');
    if constexpr (isText) {
      appendValue(out, std::string_view(a));
    } else {
      appendValue(out, a);
    }
    prevText = isText;
  };
  (one(args), ...);
  return out;
}

}  // namespace detail

// Writes one complete line (prefix, message, line break) with a single write.
void Write(std::string_view message);

// Writes text as it stands, without the date prefix (the option parser's own output).
void WriteRaw(std::string_view text);

// Writes the line, then ends the process at once with exit status 1. Nothing else
// runs: no exit sequence, no destructors, no atexit handlers.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
void Print(const Args&... args) {
  Write(detail::join(args...));
}

template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  FatalLine(detail::join(args...));
}

// For tests: the line prefix for a given local broken-down time.
std::string FormatPrefix(int year, int month, int day, int hour, int minute, int second);

}  // namespace qlog
