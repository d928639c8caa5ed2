// The device events end to end: the real agent with the simulated device
// preloaded in place of hidapi, pages talking to it over TLS WebSockets, and the
// device steered from here through its control socket.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "agent_process.h"
#include "fakehid_remote.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;

constexpr char kPath[] = "/dev/hidraw-e2e0";
constexpr char kPrefix[] = "kelvadro:";

// A page of the web application.
class Page {
 public:
  // Connects and returns the first event, without the prefix, or why it failed.
  std::string Open() {
    if (auto err = ws_.Connect(); !err.empty()) return "connect failed: " + err;
    return Next();
  }
  // Sends an event and returns the answer.
  std::string Ask(const std::string& event) {
    Send(event);
    return Next();
  }
  void Send(const std::string& event) { ASSERT_TRUE(ws_.Send(kPrefix + event)); }
  std::string Next() {
    const auto m = ws_.Read(5s);
    if (!m.ok) return m.timedOut ? "(no answer)" : "(closed: " + m.ec.message() + ")";
    if (m.data.rfind(kPrefix, 0) != 0) return "(not an event) " + m.data;
    return m.data.substr(sizeof kPrefix - 1);
  }
  void Leave() { ws_.Drop(); }

 private:
  testsupport::WsTestClient ws_;
};

class AgentDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteTestCert(dir_.path()));
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // The simulated device is preloaded ahead of the sanitizer runtime.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{},
                                            testsupport::EnvChanges{
                                                {"ProgramData", dir_.path()},
                                                {"LD_PRELOAD", FAKEHID_LIB},
                                                {"FAKEHID_CONTROL", dir_ / "hid.sock"},
                                                {"FAKEHID_RECORD", dir_ / "hid.log"},
                                                {"ASAN_OPTIONS", asan},
                                            });
    ASSERT_TRUE(agent_->WaitForPort()) << agent_->Log();
    hid_ = std::make_unique<fakehid::Remote>(dir_ / "hid.sock");
    ASSERT_TRUE(hid_->Connected());
  }

  void TearDown() override {
    if (agent_ && !exited_) {
      agent_->Signal(SIGTERM);
      agent_->WaitExit();
    }
    if (HasFailure() && agent_) std::cerr << "agent log:\n" << agent_->Log();
  }

  void Hid(const std::string& command) { ASSERT_EQ(hid_->Command(command), "ok") << command; }

  // Ends the agent with SIGTERM and returns its exit status (-1 when it did not end).
  int Quit() {
    agent_->Signal(SIGTERM);
    const auto exit = agent_->WaitExit(5s);
    exited_ = exit.has_value();
    return exit ? exit->status : -1;
  }

  // What the simulated device saw: "open", "write HEX" and "close" lines.
  std::vector<std::string> DeviceRecord() {
    std::ifstream in(dir_ / "hid.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(std::string(" ") + kPath);
      if (at != std::string::npos) line.erase(at, std::strlen(kPath) + 1);
      lines.push_back(line);
    }
    return lines;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<fakehid::Remote> hid_;
  bool exited_ = false;
};

TEST_F(AgentDeviceTest, TheSlotAnswersEveryEventByItsState) {
  const std::string plug = std::string("plug ") + kPath;
  const std::string at = std::string(" ") + kPath;
  struct Step {
    std::string hid;  // done to the device first, when not empty
    std::string event;
    std::string answer;
  } steps[] = {
      {"", "read", "not-connect"},
      {"", "close-dev", "not-connect"},
      {"", "conn-dev", "not-found"},
      {plug, "conn-dev", "conn-success"},
      {"reply" + at + " 003412ff", "conn-dev: {\"a\":[1,null]}", "already-connect"},
      {"", "read", "read-success: 4660"},
      {"reply" + at + " 00ffff", "read", "read-success: 65535"},
      {"", "close-dev", "close-success"},
      {"openfail" + at + " 1", "conn-dev", "conn-error: \"hidapi: failed to open device\""},
      {"openfail" + at + " 0", "conn-dev", "conn-success"},
      // Removed while idle: not noticed until the next read.
      {"unplug" + at + " No such device", "conn-dev", "already-connect"},
      {"", "read", "read-error: \"hidapi: No such device\""},
      {"", "close-dev", "not-connect"},
      {"", "conn-dev", "not-found"},
      {plug, "conn-dev", "conn-success"},
      {"unplug" + at, "read", "read-error: \"hidapi: unknown failure\""},
      {"", "read", "not-connect"},
  };
  Page page;
  ASSERT_EQ(page.Open(), "version: \"1.1\"");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.hid + " / " + s.event);
    if (!s.hid.empty()) Hid(s.hid);
    EXPECT_EQ(page.Ask(s.event), s.answer);
  }
  EXPECT_EQ(DeviceRecord(), (std::vector<std::string>{
                                "open", "write 0001", "write 0001", "close",  // two readings, close-dev
                                "open", "write 0001", "close",                // read after unplug
                                "open", "write 0001", "close",                // the same without a text
                            }));
}

TEST_F(AgentDeviceTest, PagesShareTheDeviceAndLeavingKeepsItOpen) {
  Hid(std::string("plug ") + kPath);
  Hid(std::string("reply ") + kPath + " 003412");
  Page a, b;
  ASSERT_EQ(a.Open(), "version: \"1.1\"");
  ASSERT_EQ(b.Open(), "version: \"1.1\"");
  EXPECT_EQ(a.Ask("conn-dev"), "conn-success");
  EXPECT_EQ(b.Ask("read"), "read-success: 4660");
  EXPECT_EQ(a.Ask("close-dev"), "close-success");
  EXPECT_EQ(b.Ask("read"), "not-connect");

  EXPECT_EQ(a.Ask("conn-dev"), "conn-success");
  a.Leave();  // without close-dev
  Page c;
  ASSERT_EQ(c.Open(), "version: \"1.1\"");
  EXPECT_EQ(c.Ask("conn-dev"), "already-connect");
  EXPECT_EQ(c.Ask("read"), "read-success: 4660");
  EXPECT_EQ(DeviceRecord(), (std::vector<std::string>{"open", "write 0001", "close", "open", "write 0001"}));
}

TEST_F(AgentDeviceTest, QuitWhileAReadWaitsOnASilentDeviceEndsAtOnce) {
  Hid(std::string("plug ") + kPath);  // answers nothing
  Page reader, other;
  ASSERT_EQ(reader.Open(), "version: \"1.1\"");
  ASSERT_EQ(other.Open(), "version: \"1.1\"");
  EXPECT_EQ(reader.Ask("conn-dev"), "conn-success");
  reader.Send("read");
  ASSERT_EQ(hid_->Command(std::string("await ") + kPath + " waiting 1 5000"), "ok");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Quit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(reader.Next(), "shutdown");
  EXPECT_EQ(other.Next(), "shutdown");
  // The device was not closed under the waiting read; the system releases it.
  EXPECT_EQ(DeviceRecord(), (std::vector<std::string>{"open", "write 0001"}));
}

TEST_F(AgentDeviceTest, QuitClosesAnIdleOpenDevice) {
  Hid(std::string("plug ") + kPath);
  Page page;
  ASSERT_EQ(page.Open(), "version: \"1.1\"");
  EXPECT_EQ(page.Ask("conn-dev"), "conn-success");
  EXPECT_EQ(Quit(), 0);
  EXPECT_EQ(page.Next(), "shutdown");
  EXPECT_EQ(DeviceRecord(), (std::vector<std::string>{"open", "close"}));
}

}  // namespace
