// Starting the browser on Linux desktops: xdg-open with the URL.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "certutil/process.h"
#include "launcher.h"

extern char** environ;

namespace tray {
namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> browserCommand(const std::string& url) { return {"xdg-open", url}; }

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // The same search as every program the agent starts: PATH only, never the
  // current folder (which empty and relative entries would name).
  const std::optional<std::string> path = certutil::lookPath(argv[0]);
  if (!path) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup s;
  // The browser outlives the agent: it gets a session of its own, default signal
  // handling with nothing blocked (the agent blocks SIGINT and SIGTERM in every
  // thread and ignores SIGPIPE), no standard streams of ours, and none of our
  // other descriptors (the listening socket would keep the port taken).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  pid_t pid = -1;
  if (posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, args.data(), environ) != 0) return false;

  // Reap it whenever it ends, so that no zombie stays behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the agent ends; it still runs.
  }
  return true;
}

}  // namespace tray
