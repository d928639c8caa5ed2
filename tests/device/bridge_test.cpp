// The device bridge in-process: a recording hub and connections stand in for the
// event channel, the simulated device for hidapi. The slot's answers to pages are
// tested end to end in agent_test.cpp; here the greeting, the lifetime of
// connections and the slot lock.
#include "bridge.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fakehid.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/dev/hidraw-bridge0";

// Records what the bridge sends ("name" or "name: json") and registers.
class RecordingClient : public ws::Client {
 public:
  std::int64_t ID() const override { return 1; }
  void Emit(std::string_view name) override { record(std::string(name)); }
  void Emit(std::string_view name, const boost::json::value& payload) override {
    record(std::string(name) + ": " + boost::json::serialize(payload));
  }
  void On(std::string name, ws::messageCallback callback) override {
    registered.push_back(name);
    handlers[name] = std::move(callback);
  }
  void Once(std::string, ws::messageCallback) override {}
  void Off(std::string_view) override {}
  void Close() override {}

  // Runs the handler as the read loop would, on the calling thread.
  void Dispatch(const std::string& name) { handlers.at(name)(nullptr); }

  // Waits until `n` events have been sent and returns them all.
  std::vector<std::string> Sent(size_t n = 0) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
    return sent_;
  }

  std::vector<std::string> registered;
  std::map<std::string, ws::messageCallback> handlers;

 private:
  void record(std::string line) {
    const std::lock_guard lock(mu_);
    sent_.push_back(std::move(line));
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
};

class RecordingHub : public ws::WS {
 public:
  void OnConnect(std::function<void(const std::shared_ptr<ws::Client>&)> hook) override { onConnect = std::move(hook); }
  void OnDisconnect(std::function<void(std::int64_t)>) override {}
  void Broadcast(std::string_view) override {}
  void Broadcast(std::string_view, const boost::json::value&) override {}

  std::shared_ptr<RecordingClient> Connect() {
    auto client = std::make_shared<RecordingClient>();
    onConnect(client);
    return client;
  }

  std::function<void(const std::shared_ptr<ws::Client>&)> onConnect;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehid::Reset();
    fakehid::Interface iface;
    iface.path = kPath;
    fakehid::Plug(iface);
    exitStep = bridge::Wire(hub);
    ASSERT_TRUE(hub.onConnect);
  }

  // The last event sent to the client after dispatching `event` to it.
  static std::string Answer(RecordingClient& client, const std::string& event) {
    const size_t before = client.Sent().size();
    client.Dispatch(event);
    const auto sent = client.Sent(before + 1);
    return sent.size() > before ? sent.back() : "(nothing)";
  }

  static fakehid::Stats Stats() { return fakehid::Snapshot(kPath); }

  RecordingHub hub;
  std::function<void()> exitStep;
};

TEST_F(BridgeTest, EveryConnectionIsGreetedThenGetsTheDeviceHandlers) {
  auto page = hub.Connect();
  EXPECT_EQ(page->Sent(), (std::vector<std::string>{"version: \"1.1\""}));
  EXPECT_EQ(page->registered, (std::vector<std::string>{"conn-dev", "close-dev", "read"}));
  EXPECT_EQ(Stats().opens, 0) << "greeting a page does not touch the device";
}

TEST_F(BridgeTest, HandlersDoNotKeepTheirConnectionAlive) {
  std::weak_ptr<RecordingClient> gone;
  {
    auto page = hub.Connect();
    gone = page;
  }
  EXPECT_TRUE(gone.expired());
}

TEST_F(BridgeTest, ExitStepClosesAnIdleDeviceOnceAndSendsNothing) {
  auto page = hub.Connect();
  ASSERT_EQ(Answer(*page, "conn-dev"), "conn-success");
  const size_t sent = page->Sent().size();
  exitStep();
  exitStep();
  EXPECT_EQ(Stats().closes, 1);
  EXPECT_EQ(page->Sent().size(), sent);
  EXPECT_EQ(Answer(*page, "read"), "not-connect");
}

// Tests of the slot lock, which the thread-sanitizer build runs.
class BridgeLockTest : public BridgeTest {};

TEST_F(BridgeLockTest, ExitStepDoesNotWaitForAReadingOrCloseUnderIt) {
  auto page = hub.Connect();
  ASSERT_EQ(Answer(*page, "conn-dev"), "conn-success");  // the device answers nothing
  std::thread reader([&] { page->Dispatch("read"); });
  ASSERT_TRUE(fakehid::WaitFor(kPath, [](const fakehid::Stats& s) { return s.waiting == 1; }, 5s));

  auto step = std::async(std::launch::async, exitStep);
  const bool returned = step.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the exit step waited for the slot";
  EXPECT_EQ(Stats().closes, 0) << "the device was closed under a waiting read";

  fakehid::Unplug(kPath, L"No such device");  // ends the read (and a waiting exit step)
  reader.join();
  EXPECT_EQ(page->Sent().back(), "read-error: \"hidapi: No such device\"");
  EXPECT_EQ(Stats().closes, 1);
  EXPECT_EQ(fakehid::Misuse(), 0);
  EXPECT_EQ(Answer(*page, "close-dev"), "not-connect");
}

TEST_F(BridgeLockTest, PagesConnectingAtOnceOpenTheDeviceOnce) {
  fakehid::SetReply(kPath, fakehid::Bytes{0x00, 0x34, 0x12});
  std::vector<std::shared_ptr<RecordingClient>> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(hub.Connect());
  std::vector<std::thread> threads;
  for (auto& p : pages) {
    threads.emplace_back([p] {
      p->Dispatch("conn-dev");
      p->Dispatch("read");
    });
  }
  for (auto& t : threads) t.join();

  int success = 0, already = 0;
  for (auto& p : pages) {
    const auto sent = p->Sent();
    ASSERT_EQ(sent.size(), 3u);
    success += sent[1] == "conn-success";
    already += sent[1] == "already-connect";
    EXPECT_EQ(sent[2], "read-success: 4660");
  }
  EXPECT_EQ(success, 1);
  EXPECT_EQ(already, 3);
  EXPECT_EQ(Stats().opens, 1);
  EXPECT_EQ(fakehid::Misuse(), 0);
}

}  // namespace
