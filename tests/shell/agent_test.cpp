// The real executable: mode choice, exit statuses and the exit sequence.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "agent_process.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentPath;
using testsupport::AgentProcess;
using testsupport::EnvChanges;
using testsupport::TempDir;

const char* const kLinePrefix = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

EnvChanges dataEnv(const TempDir& dir) {
  return {{"ProgramData", dir.path()}, {"HOME", dir.path()}, {"XDG_DATA_HOME", std::nullopt}};
}

std::string usage() {
  return "Usage of " + AgentPath() +
         ":\n"
         "  -dev\n    \tFoe developing\n"
         "  -force\n    \tForce install cert\n"
         "  -install\n    \tInstall cert\n"
         "  -uninstall\n    \tUninstall cert\n"
         "  -verify\n    \tVerify cert\n";
}

// With an empty data folder, run mode ends at once with the fatal line and 1; the
// certificate command "uninstall" finds no file and ends quietly with 0; option
// errors end with 2. Which one happens shows which way the arguments were taken.
TEST(AgentTest, ModeChoiceAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // for status 1: the message after the line prefix
  };
  const std::string fatal = "Sould run \"install\" first\n";
  const std::vector<Case> cases = {
      // run mode
      {{}, 1, fatal},
      {{"-dev"}, 1, fatal},
      {{"-force"}, 1, fatal},
      {{"--install=0", "-dev"}, 1, fatal},
      {{"-uninstall", "-uninstall=false"}, 1, fatal},
      {{"uninstall"}, 1, fatal},
      {{"-", "-uninstall"}, 1, fatal},
      {{"--", "-uninstall"}, 1, fatal},
      // the certificate commands
      {{"-uninstall"}, 0, ""},
      {{"-dev", "--uninstall=T"}, 0, ""},
      {{"-uninstall", "true", "-bogus"}, 0, ""},
      // option errors and help
      {{"-h"}, 2, usage()},
      {{"--help=1", "-uninstall"}, 2, usage()},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage()},
      {{"---dev"}, 2, "bad flag syntax: ---dev\n" + usage()},
      {{"-verify=yes"}, 2, "invalid boolean value \"yes\" for -verify: parse error\n" + usage()},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    TempDir dir;
    AgentProcess agent(c.args, dataEnv(dir));
    const auto exit = agent.WaitExit(20s);
    ASSERT_TRUE(exit) << agent.Log();
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->status, c.status) << agent.Log();
    if (c.status == 1) {
      EXPECT_TRUE(testing::internal::RE::FullMatch(agent.Log(), std::string(kLinePrefix) + c.output))
          << agent.Log();
    } else {
      EXPECT_EQ(agent.Log(), c.output);
    }
  }
}

// Headless run mode serves until SIGTERM or SIGINT, tells every page "shutdown",
// and ends with 0.
TEST(AgentTest, EndSignalRunsTheExitSequence) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    ASSERT_TRUE(testsupport::WriteTestCert(dir.path()));
    AgentProcess agent({}, dataEnv(dir));
    ASSERT_TRUE(agent.WaitForPort(8988, 20s)) << agent.Log();

    testsupport::WsTestClient pages[2];
    for (auto& page : pages) {
      ASSERT_EQ(page.Connect(), "");
      ASSERT_TRUE(page.ReadUntil("kelvadro:version: \"1.1\"")) << agent.Log();  // registered by now
    }

    agent.Signal(sig);
    for (auto& page : pages) {
      const auto m = page.Read(10s);
      ASSERT_TRUE(m.ok) << m.ec.message() << "\n" << agent.Log();
      EXPECT_EQ(m.data, "kelvadro:shutdown");
    }
    const auto exit = agent.WaitExit(20s);
    ASSERT_TRUE(exit) << agent.Log();
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->status, 0) << agent.Log();
  }
}

}  // namespace
