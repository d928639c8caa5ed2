/*
 * Checks the qlog logger: how values are joined into a message, how floating-point values print,
 * the local-time prefix and single line break of each line, raw writes, the fatal exit, and whole
 * lines under concurrent writers. StderrCapture points the process's standard error descriptor at
 * a temporary file. Reading the file back restores the descriptor first, so nothing written later
 * reaches the file.
 */
#include "util/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends this process's standard error into a temporary file while it lives.
class StderrCapture {
 public:
  // dup keeps the original standard error. dup2 then points descriptor 2 at the temporary file, so
  // writes from any thread land in the file until restore.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // The file is rewound before reading because the writes left its offset at the end. Calling text
  // again is harmless, since restore does nothing the second time.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(file_), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // A saved_ of -1 marks the descriptor as restored, so the destructor after text() does not dup2
  // a closed descriptor.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// Builds the prefix expected for a time in the local zone. tm_year counts from 1900 and tm_mon
// from 0, hence +1900 and +1.
std::string prefixAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return qlog::FormatPrefix(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Texts join with no separator, and a space goes only between two adjacent non-texts. For example,
// join("x", 1, 2, "y", 3) gives "x" "1" " " "2" "y" "3".
TEST(LogTest, ValuesAreJoinedWithASpaceOnlyBetweenTwoNonTexts) {
  using qlog::detail::join;
  EXPECT_EQ(join("a", "b", std::string("c"), std::string_view("d")), "abcd");
  EXPECT_EQ(join(1, 2, 3), "1 2 3");
  EXPECT_EQ(join("x", 1, 2, "y", 3), "x1 2y3");
  EXPECT_EQ(join(1, "a", 2), "1a2");
  EXPECT_EQ(join("exit status ", 3), "exit status 3");
  EXPECT_EQ(join(true, false, "!"), "true false!");
  EXPECT_EQ(join(-7L, 18446744073709551615ULL), "-7 18446744073709551615");
  EXPECT_EQ(join(), "");
}

// Values print plainly up to 123456, but 1e6 prints as "1e+06". Infinities carry a sign, "+Inf"
// and "-Inf", and NaN prints as "NaN". The float 0.1f prints "0.1", so floats use their own
// shortest form.
TEST(LogTest, FloatingPointValuesUseTheShortestForm) {
  using qlog::detail::join;
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {4294967296.0, "4.294967296e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-300, "-2.5e-300"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(join(v), want);
  EXPECT_EQ(join(0.1f, 2.0), "0.1 2");
}

TEST(LogTest, LineIsLocalTimePrefixMessageAndOneLineBreak) {
  // A zone 13 hours east of UTC: a prefix in UTC would differ in the hour.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "QAT-13", 1);
  ::tzset();

  struct Case {
    std::string message, suffix;
  };
  const std::vector<Case> cases = {
      {"hello", "hello\n"},
      {"ends with a break\n", "ends with a break\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
      {"in\nside", "in\nside\n"},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    // The clock may tick to the next second between before and after, so either prefix is
    // accepted. A message already ending in a line break gets none added, and an empty one becomes
    // "\n".
    const std::time_t before = std::time(nullptr);
    qlog::Print(c.message);
    const std::time_t after = std::time(nullptr);
    const std::string got = cap.text();
    EXPECT_THAT(got, testing::AnyOf(prefixAt(before) + c.suffix, prefixAt(after) + c.suffix)) << c.message;
  }

  // The zone is put back so later tests see the original TZ.
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The year is padded to four digits, so 987 becomes "0987".
TEST(LogTest, PrefixFieldsAreZeroPadded) {
  EXPECT_EQ(qlog::FormatPrefix(2024, 1, 2, 3, 4, 5), "2024/01/02 03:04:05 ");
  EXPECT_EQ(qlog::FormatPrefix(987, 12, 31, 23, 59, 59), "0987/12/31 23:59:59 ");
}

TEST(LogTest, WriteRawAddsNothing) {
  StderrCapture cap;
  qlog::WriteRaw("no prefix");
  EXPECT_EQ(cap.text(), "no prefix");
}

// The atexit handler would write "clean-up ran", which the end-anchored pattern does not allow.
// The match therefore shows that Fatal exits with 1 without running atexit handlers.
TEST(LogDeathTest, FatalWritesTheLineAndEndsWithStatusOneWithoutCleanUp) {
  EXPECT_EXIT(
      {
        std::atexit([] { (void)!::write(STDERR_FILENO, "clean-up ran\n", 13); });
        qlog::Fatal("Sentry initialization failed: ", "no host");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Sentry initialization failed: no host\n$");
}

// Lines written at the same time from several threads never mix.
TEST(LogTest, ConcurrentLinesStayWhole) {
  // Four threads write 200 lines each, with 3000-character bodies, so any torn write would show
  // inside a line.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  StderrCapture cap;
  {
    // The jthreads join when this block ends, before the captured text is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) qlog::Print(body, " ", t);
      });
    }
  }
  const std::string got = cap.text();
  int lines = 0;
  for (size_t pos = 0; pos < got.size();) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = got.substr(pos, end - pos);
    // Each line is the 20-character "YYYY/MM/DD HH:MM:SS " prefix, the 3000-character body, a
    // space and one digit: 3022 characters.
    ASSERT_EQ(line.size(), 20u + 3000 + 2) << line.substr(0, 40);
    // The first body character identifies the thread. The rest of the line must be that character
    // repeated, then that thread's index.
    const char c = line[20];
    EXPECT_EQ(line.substr(20), std::string(3000, c) + " " + std::to_string(c - 'a'));
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
