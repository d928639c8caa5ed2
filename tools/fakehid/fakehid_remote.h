// A client of fakehid's control socket, for tests that steer the simulated device
// inside another process (see fakehid.h for the protocol).
//
//   fakehid::Remote hid(socketPath);
//   ASSERT_TRUE(hid.Connected());
//   hid.Command("plug /dev/hidraw-fake0");
//   hid.Command("reply /dev/hidraw-fake0 003412");
//   EXPECT_EQ(hid.Command("await /dev/hidraw-fake0 closes 1 5000"), "ok");
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace fakehid {

class Remote {
 public:
  explicit Remote(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Remote() {
    if (fd_ >= 0) ::close(fd_);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends one command line and returns the answer line without its line end;
  // "err connection" when the socket failed.
  std::string Command(std::string_view line) {
    if (fd_ < 0) return "err connection";
    std::string out(line);
    out.push_back('\n');
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return "err connection";
      rest.remove_prefix(static_cast<size_t>(n));
    }
    std::string answer;
    char c = 0;
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') return answer;
      answer.push_back(c);
    }
    return "err connection";
  }

 private:
  int fd_ = -1;
};

}  // namespace fakehid
