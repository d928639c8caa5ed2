// The process runner on POSIX systems: posix_spawn with one pipe for both
// standard output and standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "certutil/process.h"

// The agent's own environment, handed unchanged to the child by posix_spawn.
extern char** environ;

namespace certutil {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// reset sets fd to -1 after closing, so an early reset and the destructor never close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Copying is deleted because a copy would destroy the same actions object twice.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

// An unset PATH counts as empty, so there are no candidates and the result is none.
std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (std::string& candidate : searchCandidates(name, path ? path : "", "", {})) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::move(candidate);
  }
  return std::nullopt;
}

ProcessResult runProcess(std::string_view name, const std::vector<std::string>& args) {
  ProcessResult result;
  const std::optional<std::string> path = lookPath(name);
  if (!path) {
    result.error = "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
    return result;
  }

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 targets, which lose
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = "pipe: " + errnoText(errno);
    return result;
  }
  Fd readEnd{fds[0]};
  Fd writeEnd{fds[1]};

  FileActions fa;
  // Standard output and standard error share one write end, so the output keeps the order the
  // child wrote it.
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.fd, STDERR_FILENO);

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  // argv[0] is the bare name, not the path that was found.
  argvStore.emplace_back(name);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int err = ::posix_spawn(&pid, path->c_str(), &fa.actions, nullptr, argv.data(), environ); err != 0) {
    result.error = "exec " + *path + ": " + errnoText(err);
    return result;
  }
  result.started = true;
  writeEnd.reset();  // the child holds the only write end now: EOF when it is done

  char buf[4096];
  // Reads until end of file. An interrupted read is retried and any other error ends the reading.
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  // The child is reaped after reading, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = "wait: " + errnoText(errno);
      return result;
    }
  }
  // exitCode is set only for a normal exit, and any status other than 0 becomes the error text.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = "exit status " + std::to_string(result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  } else {
    result.error = "wait: unexpected status " + std::to_string(status);
  }
  return result;
}

}  // namespace certutil
