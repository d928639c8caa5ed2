/*
 * Starts child processes for tests with posix_spawn, sending their standard output and error into
 * one pipe, and waits on them with bounds. Run is the one-shot form: it reads the pipe to end of
 * file on the calling thread and kills the child at the deadline. AgentProcess keeps a child
 * running while a reader thread appends the pipe's bytes to log_ under mu_ and notifies changed_,
 * which WaitForLog and WaitExit wait on. A pidfd lets WaitForPort and WaitExit wait for the
 * child's end with poll. WaitExit reaps the child once and caches the Exit, so the destructor
 * kills only a child not yet reaped.
 */
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Gives a descriptor that becomes readable when the child ends, or -1 when the call fails. Callers
// check for >= 0 before using it.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Copies the parent's environment minus every name in the changes, then appends the names that
// have a value, so a nullopt entry only removes the variable. try_emplace leaves an existing entry
// alone, so DISPLAY and WAYLAND_DISPLAY are unset for headless unless the caller named them.
std::vector<std::string> buildEnv(const EnvChanges& changes, bool headless) {
  EnvChanges all = changes;
  if (headless) {
    all.try_emplace("DISPLAY", std::nullopt);
    all.try_emplace("WAYLAND_DISPLAY", std::nullopt);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    // An entry with no '=' has npos as eq, so the whole string is taken as its name.
    const std::string name(kv.substr(0, eq));
    if (!all.contains(name)) env.emplace_back(kv);
  }
  for (const auto& [name, value] : all) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into v's strings, so v must outlive the result and must not be resized. The
// trailing nullptr ends the list as exec-style calls expect.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with standard output and error on the write end of a new pipe;
// returns the pid and the read end.
std::pair<pid_t, int> spawnPiped(std::vector<std::string> argv, const EnvChanges& env, bool headless) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except as the descriptors 1 and 2 made by dup2.
  // Otherwise a stray write end would keep the reader from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The empty mask keeps the child from inheriting signals blocked in the test process. pgroup 0
  // puts the child in a new group whose id is its own pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  auto envStrings = buildEnv(env, headless);
  auto envp = cstrings(envStrings);
  auto args = cstrings(argv);
  pid_t pid = -1;
  // args[0] is taken as a path; posix_spawn does not search PATH.
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return {pid, fds[0]};
}

// status stays -1 unless the child exited normally, and signal stays 0 unless a signal ended it.
Exit decode(int wstatus) {
  Exit e;
  if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
  return e;
}

// Waits until the pidfd is readable (the child ended) or the deadline passes.
bool waitPidfd(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    // The time left is recomputed on each pass, so a poll cut short by EINTR resumes with the
    // remainder. A passed deadline becomes a zero-timeout check.
    const int rc = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// QA_AGENT_EXE comes from the build. Without it the relative path is resolved against the working
// directory.
std::string AgentPath() {
#ifdef QA_AGENT_EXE
  return QA_AGENT_EXE;
#else
  return "build/quarlin-agent";
#endif
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qa-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the folder it created.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec because a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string DataDir(const std::string& programData) { return programData + "/Kelvadro/quarlin-agent"; }

bool WriteTestCert(const std::string& programData) {
  const std::string dir = DataDir(programData);
  std::filesystem::create_directories(dir);
  const auto r = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384",
                      "-nodes", "-subj", "/O=Kelvadro", "-addext",
                      "subjectAltName=DNS:agent.kelvadro.com,DNS:localhost,IP:127.0.0.1", "-days", "2", "-keyout",
                      dir + "/key.pem", "-out", dir + "/cert.pem"});
  return r.exit.status == 0;
}

RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout) {
  // headless is false, so DISPLAY and WAYLAND_DISPLAY pass through unless env changes them.
  auto [pid, fd] = spawnPiped(argv, env, false);
  const int pidfd = pidfdOpen(pid);
  RunResult r;
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll failure kills the child. End of file or a read error also ends the loop,
    // and waitpid below then reaps the child.
    if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (pidfd >= 0) ::close(pidfd);
  r.exit = decode(wstatus);
  return r;
}

AgentProcess::AgentProcess(std::vector<std::string> args, EnvChanges env, std::string program) {
  // The program becomes argv[0], which posix_spawn also runs as the path.
  args.insert(args.begin(), std::move(program));
  auto [pid, fd] = spawnPiped(std::move(args), env, true);
  pid_ = pid;
  pidfd_ = pidfdOpen(pid);
  // The init-capture copies fd because a structured binding cannot be captured by name before
  // C++20. The reader thread owns the descriptor from here and closes it.
  reader_ = std::thread([this, fd = fd] { readLog(fd); });
}

AgentProcess::~AgentProcess() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    WaitExit(10s);
  }
  if (reader_.joinable()) reader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void AgentProcess::readLog(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::lock_guard lock(mu_);
    log_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  const std::lock_guard lock(mu_);
  // logClosed_ tells waiters that no more text can arrive, so WaitForLog can stop early and
  // WaitExit can know the log is complete.
  logClosed_ = true;
  changed_.notify_all();
}

bool AgentProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also wakes on logClosed_, so the second find decides the result. It is true only when
  // the needle is really present, and false after a timeout or when the log closed without it.
  return changed_.wait_for(lock, timeout,
                           [&] { return log_.find(needle) != std::string::npos || logClosed_; }) &&
         log_.find(needle) != std::string::npos;
}

bool PortOpen(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect: success means something listens, refusal means nothing does. The socket is
  // closed at once either way.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

bool AgentProcess::WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  // A listening socket gives no event to wait on from outside the process, so
  // try to connect, backing off between attempts, until the bound; stop early
  // when the child ends.
  const auto deadline = Clock::now() + timeout;
  // The pause doubles from 2 ms up to a cap of 50 ms, giving 2, 4, 8, 16, 32, 50, 50 and so on.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (PortOpen(port)) return true;
    if (Clock::now() >= deadline) return false;
    // A readable pidfd means the child has ended, so the port will never open and the wait stops
    // with false.
    if (pidfd_ >= 0 && waitPidfd(pidfd_, std::min(deadline, Clock::now() + pause))) return false;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void AgentProcess::Signal(int sig) {
  // Once exit_ is set the pid has been reaped and could belong to another process, so no signal is
  // sent.
  if (!exit_) ::kill(pid_, sig);
}

std::optional<Exit> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  // Without a pidfd no timeout is applied, and waitpid below blocks until the child ends.
  if (pidfd_ >= 0 && !waitPidfd(pidfd_, Clock::now() + timeout)) return std::nullopt;
  int wstatus = 0;
  if (::waitpid(pid_, &wstatus, 0) != pid_) return std::nullopt;
  exit_ = decode(wstatus);
  // The child's standard error is closed with it (unless it left a grandchild
  // holding it); let the reader finish so that Log() is complete.
  {
    std::unique_lock lock(mu_);
    // Bounded at 5 s so that a grandchild holding the pipe cannot stall WaitExit.
    changed_.wait_for(lock, 5s, [&] { return logClosed_; });
  }
  return exit_;
}

std::string AgentProcess::Log() {
  const std::lock_guard lock(mu_);
  return log_;
}

}  // namespace testsupport
