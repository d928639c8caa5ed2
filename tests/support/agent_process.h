// Test support: runs the real agent as a child process, watches its log on
// standard error, and waits for what tests need with a bound (never a sleep).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Path of build/quarlin-agent for the build tree the test belongs to.
std::string AgentPath();

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The agent's data folder under a ProgramData base: <base>/Kelvadro/quarlin-agent.
std::string DataDir(const std::string& programData);

// Writes a P-384 cert.pem and key.pem for agent.kelvadro.com, localhost and
// 127.0.0.1 into DataDir(programData) with the openssl command-line tool.
// Returns false when openssl failed.
bool WriteTestCert(const std::string& programData);

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The outcome of a finished child process.
struct Exit {
  int status = -1;  // exit status, when it exited
  int signal = 0;   // the signal that ended it, when one did
};

// Runs a program to its end and collects standard output and error together.
struct RunResult {
  Exit exit;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              std::chrono::milliseconds timeout = 60s);

class AgentProcess {
 public:
  // Starts the agent (or another program when argv[0] is given by `program`).
  // DISPLAY and WAYLAND_DISPLAY are unset unless `env` sets them, so the agent
  // runs headless by default.
  explicit AgentProcess(std::vector<std::string> args, EnvChanges env = {}, std::string program = AgentPath());
  // Kills the child if it still runs, and reaps it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the log (standard error) contains `needle`, false after `timeout`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  // True once 127.0.0.1:port accepts a connection (or the child has ended: false).
  bool WaitForPort(std::uint16_t port = 8988, std::chrono::milliseconds timeout = 10s);
  // Sends a signal to the child.
  void Signal(int sig);
  // Waits for the child to end; nullopt after `timeout`.
  std::optional<Exit> WaitExit(std::chrono::milliseconds timeout = 10s);
  // Everything the child has written to standard error so far. Once the child
  // has ended (WaitExit returned), it is complete.
  std::string Log();

 private:
  void readLog(int fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<Exit> exit_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  bool logClosed_ = false;
};

// True when something accepts TCP connections on 127.0.0.1:port right now.
bool PortOpen(std::uint16_t port);

}  // namespace testsupport
