// The browser launcher: xdg-open from PATH with the URL as one argument, not
// waited for, reaped, and started clean of the agent's signal mask, ignored
// signals and descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher.h"
#include "tray.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLeakFd = 57;

// A stand-in xdg-open in a private folder put first on PATH; it writes what it got
// and how it was started to a file, renamed into place once complete.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qa-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = dir_ / "record";
    const fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\n"
                "out=\"" << record_.string() << "\"\n"
                "# Read with builtins only: while a child runs, the shell blocks signals.\n"
                "while read -r key value; do\n"
                "  case $key in SigBlk:|SigIgn:) eval \"${key%:}=$value\" ;; esac\n"
                "done < /proc/$$/status\n"
                "stdout=$(readlink /proc/$$/fd/1)\n"
                "{\n"
                "  echo \"pid $$\"\n"
                "  echo \"argc $#\"\n"
                "  for a in \"$@\"; do echo \"arg $a\"; done\n"
                "  echo \"SigBlk $SigBlk\"\n"
                "  echo \"SigIgn $SigIgn\"\n"
                "  echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"\n"
                "  if [ -e /proc/$$/fd/" << kLeakFd << " ]; then echo 'leaked fd'; fi\n"
                "  echo \"stdout $stdout\"\n"
                "} > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) oldPath_ = path;
    setenv("PATH", (bin.string() + ":" + oldPath_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    if (oldPath_) setenv("PATH", oldPath_->c_str(), 1);
    fs::remove_all(dir_);
  }

  // The record, once the stand-in has written it.
  std::optional<std::string> waitRecord() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record_)) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string field(const std::string& record, const std::string& name) {
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return "<none>";
  }

  // True once the process is gone: exited and reaped.
  static bool waitReaped(const std::string& pid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (fs::exists("/proc/" + pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir_;
  fs::path record_;
  std::optional<std::string> oldPath_;
};

TEST_F(LauncherTest, StartsXdgOpenWithTheUrlAsOneArgumentAndReapsIt) {
  // The agent's state when a menu item is clicked: SIGINT and SIGTERM blocked,
  // SIGPIPE ignored, sockets open.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  const int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(dup2(devnull, kLeakFd), kLeakFd);  // inheritable on purpose

  const std::string url = "https://www.kelvadro.com/a b;echo $HOME'\"&x=1";
  tray::open(url);

  close(kLeakFd);
  close(devnull);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  auto record = waitRecord();
  ASSERT_TRUE(record.has_value()) << "xdg-open did not run";
  EXPECT_EQ(field(*record, "argc"), "1") << *record;
  EXPECT_EQ(field(*record, "arg"), url);
  EXPECT_EQ(field(*record, "SigBlk"), "0000000000000000");
  const unsigned long ignored = std::stoul(field(*record, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  EXPECT_EQ(field(*record, "sid"), field(*record, "pid")) << "not in a session of its own";
  EXPECT_EQ(record->find("leaked fd"), std::string::npos);
  EXPECT_EQ(field(*record, "stdout"), "/dev/null");
  EXPECT_TRUE(waitReaped(field(*record, "pid"))) << "left a zombie";
}

TEST_F(LauncherTest, AMissingLauncherIsIgnoredQuietly) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  testing::internal::CaptureStderr();
  tray::open("https://www.kelvadro.com/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(tray::startDetached({"xdg-open", "https://www.kelvadro.com/"}));
  EXPECT_FALSE(tray::startDetached({}));
}

// Empty and relative PATH entries name the current folder: a program lying there
// is never started.
TEST_F(LauncherTest, TheCurrentFolderIsNeverSearched) {
  const fs::path cwd = fs::current_path();
  const std::string empty = (dir_ / "empty").string();
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {":" + empty, dir_ / "bin"},     // an empty entry
      {empty + "::", dir_ / "bin"},    // an empty entry at the end
      {"bin:" + empty, dir_},          // relative entries
      {"./bin", dir_},
  };
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE("PATH=" + path);
    setenv("PATH", path.c_str(), 1);
    fs::current_path(folder);
    EXPECT_FALSE(tray::startDetached({"xdg-open", "https://www.kelvadro.com/"}));
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(record_) || fs::exists(record_.string() + ".tmp")) << "the current folder's xdg-open ran";
}

}  // namespace
