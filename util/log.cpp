/*
 * Builds log lines and writes them to standard error, one writer at a time. line() stamps the
 * message with the local time through FormatPrefix and ends it with a line break. writeAll holds
 * the single process-wide mutex while writeLocked pushes every byte out. FatalLine takes that
 * mutex and exits without releasing it. appendFloat chooses fixed or exponent notation from the
 * exponent of the shortest scientific form.
 */
#include "util/log.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qlog {

namespace {

std::mutex& writeMutex() {
  // Being a function-local static, the mutex is constructed on first use.
  static std::mutex m;
  return m;
}

// Writes all of s to standard error. The caller holds the write mutex.
void writeLocked(std::string_view s) {
  // A write may accept fewer bytes than asked, so the loop repeats and each pass drops the part
  // already written. An error other than EINTR abandons the rest.
  while (!s.empty()) {
#ifdef _WIN32
    const int n = ::_write(2, s.data(), static_cast<unsigned>(s.size()));
#else
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void writeAll(std::string_view s) {
  const std::lock_guard lock(writeMutex());
  writeLocked(s);
}

void localTime(std::time_t t, std::tm& out) {
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
}

std::string line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localTime(now, tm);
  std::string out = FormatPrefix(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.reserve(out.size() + message.size() + 1);
  out.append(message);
  // An empty message still produces the prefix followed by "\n".
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

namespace detail {

namespace {

template <std::floating_point F>
void appendFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The shortest scientific form is produced first, only to read its exponent.
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  const size_t e = s.find('e');
  const char* expBegin = s.data() + e + 1;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, s.data() + s.size(), exp);
  // For example, 1234567.0 gives "1.234567e+06", whose exponent 6 keeps that form, while 0.001
  // gives "1e-03", whose exponent -3 is rewritten in fixed form as "0.001".
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

}  // namespace

void appendValue(std::string& out, double v) { appendFloat(out, v); }
void appendValue(std::string& out, float v) { appendFloat(out, v); }

}  // namespace detail

std::string FormatPrefix(int year, int month, int day, int hour, int minute, int second) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute, second);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void Write(std::string_view message) { writeAll(line(message)); }

void WriteRaw(std::string_view text) { writeAll(text); }

void FatalLine(std::string_view message) {
  const std::string text = line(message);
  // The lock stays taken: no other thread's line follows the fatal one.
  writeMutex().lock();
  writeLocked(text);
  std::_Exit(1);
}

}  // namespace qlog
