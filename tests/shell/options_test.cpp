/*
 * Checks options::Parse, which takes the program name and the argument words and returns ok, the
 * five boolean options and an output text. Accepted arguments leave the output empty. Rejected
 * ones give one message line followed by the usage text, which names the program as passed. The
 * tables fix the syntax: one or two dashes, an optional "=value" limited to the boolean words, the
 * last occurrence winning, and parsing that stops at the first plain word, a lone "-", or a "--"
 * that is consumed.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The five flags appear in alphabetical order. Each name is on its own line, and its description
// follows on an indented line after a tab.
const std::string kUsage =
    "Usage of ./quarlin-agent:\n"
    "  -dev\n    \tFoe developing\n"
    "  -force\n    \tForce install cert\n"
    "  -install\n    \tInstall cert\n"
    "  -uninstall\n    \tUninstall cert\n"
    "  -verify\n    \tVerify cert\n";

// All fields default to false, so a case names only the flags it expects to be set.
struct Set {
  bool install = false, verify = false, uninstall = false, force = false, dev = false;
};

struct Accepted {
  std::vector<std::string> args;
  Set want;
};

// After parsing stops, nothing is checked: "-install true -verify" leaves verify unset, and
// "---bad" or "-h" after a plain word causes no failure.
TEST(OptionsTest, AcceptedArgumentsSetTheOptions) {
  const std::vector<Accepted> cases = {
      {{}, {}},
      {{"-install"}, {.install = true}},
      {{"--verify"}, {.verify = true}},
      {{"-uninstall=true"}, {.uninstall = true}},
      {{"--force=T"}, {.force = true}},
      {{"-dev", "-install", "-verify", "-uninstall", "-force"}, {true, true, true, true, true}},
      // the twelve boolean words
      {{"-install=1", "-verify=t", "-uninstall=T", "-force=TRUE", "-dev=true"}, {true, true, true, true, true}},
      {{"-dev=True"}, {.dev = true}},
      {{"-install", "-install=0"}, {}},
      {{"-install", "-install=f"}, {}},
      {{"-install", "-install=F"}, {}},
      {{"-install", "-install=FALSE"}, {}},
      {{"-install", "-install=false"}, {}},
      {{"-install", "-install=False"}, {}},
      // the last occurrence wins
      {{"-install=false", "--install"}, {.install = true}},
      {{"-dev", "-dev=0", "-dev=1", "-dev=0"}, {}},
      // a separate word is never a value: it ends the options
      {{"-install", "true", "-verify"}, {.install = true}},
      {{"-install", "false"}, {.install = true}},
      // where parsing stops: a plain word, "-" alone, "--" (consumed)
      {{"install", "-verify"}, {}},
      {{"-", "-install"}, {}},
      {{"-dev", "-", "-bogus"}, {.dev = true}},
      {{"--", "-install"}, {}},
      {{"-force", "--", "--", "-h"}, {.force = true}},
      {{"-dev", "x", "---bad", "-nosuch", "-h"}, {.dev = true}},
      {{""}, {}},
  };
  // Each accepted case must parse with empty output. Arguments are shown in brackets, so the empty
  // word shows as "[]".
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const auto r = options::Parse("./quarlin-agent", c.args);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.options.install, c.want.install);
    EXPECT_EQ(r.options.verify, c.want.verify);
    EXPECT_EQ(r.options.uninstall, c.want.uninstall);
    EXPECT_EQ(r.options.force, c.want.force);
    EXPECT_EQ(r.options.dev, c.want.dev);
  }
}

struct Rejected {
  std::vector<std::string> args;
  std::string message;  // without the line break; empty: the usage text alone
};

// Help in any form, with any value, gives the usage text alone. It also wins over a later unknown
// flag, because parsing stops there. Unknown names are reported with one dash and cut at the first
// '=', so "--v=a=b" becomes "-v". Only the text after the first '=' is the value, so "-force=1=1"
// has the value "1=1".
TEST(OptionsTest, FailuresGiveTheMessageAndTheUsageText) {
  const std::vector<Rejected> cases = {
      // help, in every form, with or without a value
      {{"-h"}, ""},
      {{"--h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-help=false"}, ""},
      {{"--h=yes"}, ""},
      {{"-install", "-h", "-nosuch"}, ""},
      // undeclared names, given without dashes and value
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--Install"}, "flag provided but not defined: -Install"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-install", "-dev=1", "--v=a=b"}, "flag provided but not defined: -v"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      // bad syntax: the whole argument
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=true"}, "bad flag syntax: -=true"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-dev", "----"}, "bad flag syntax: ----"},
      // values that are not boolean words
      {{"-verify=yes"}, R"(invalid boolean value "yes" for -verify: parse error)"},
      {{"--install="}, R"(invalid boolean value "" for -install: parse error)"},
      {{"-dev=tRUE"}, R"(invalid boolean value "tRUE" for -dev: parse error)"},
      {{"-force= 1"}, R"(invalid boolean value " 1" for -force: parse error)"},
      {{"-force=1=1"}, R"(invalid boolean value "1=1" for -force: parse error)"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const auto r = options::Parse("./quarlin-agent", c.args);
    EXPECT_FALSE(r.ok);
    // The expected output is the message, a line break and the usage text, or the usage text alone
    // when there is no message.
    EXPECT_EQ(r.output, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
  }
}

// The value in the message is quoted with escapes.
TEST(OptionsTest, InvalidValuesAreQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\x)", R"("C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},                       // not UTF-8
      {"a\xc3(", R"("a\xc3(")"},                   // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"是", R"("是")"},                          // printable: as it stands
      {"é~ ", R"("é~ ")"},
      {"\xc2\xa0", R"("\u00a0")"},                 // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},             // zero-width space (format)
      {"\xc2\x85", R"("\u0085")"},                 // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // language tag (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol
  };
  for (const auto& [value, quoted] : cases) {
    SCOPED_TRACE(quoted);
    const auto r = options::Parse("p", {"-verify=" + value});
    EXPECT_FALSE(r.ok);
    const std::string want = "invalid boolean value " + quoted + " for -verify: parse error\n";
    // Only the text before "Usage of " is compared, which is the message line.
    EXPECT_EQ(r.output.substr(0, r.output.find("Usage of ")), want);
  }
}

// The program name appears exactly as given, spaces and slashes included.
TEST(OptionsTest, UsageNamesTheProgramAsStarted) {
  const auto r = options::Parse("/opt/q a/agent", {"-h"});
  EXPECT_EQ(r.output.substr(0, r.output.find('\n') + 1), "Usage of /opt/q a/agent:\n");
}

}  // namespace
