#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qlog {

namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view s) {
  const std::lock_guard lock(writeMutex());
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = FormatPrefix(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.reserve(out.size() + message.size() + 1);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

namespace detail {
void appendValue(std::string& out, double v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%g", v);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}
}  // namespace detail

std::string FormatPrefix(int year, int month, int day, int hour, int minute, int second) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute, second);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void Write(std::string_view message) { writeAll(line(message)); }

void WriteRaw(std::string_view text) { writeAll(text); }

void FatalLine(std::string_view message) {
  writeAll(line(message));
  std::_Exit(1);
}

}  // namespace qlog
