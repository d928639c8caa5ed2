// The tray's life through a scripted desktop: the menu that onReady builds, click
// delivery, quit once, and the exit hook on the loop's thread after the icon.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"
#include "tray.h"
#include "tray_icon.h"
#include "tray_loop.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 5s;

// What the desktop was asked to do, in order, and on which thread.
struct Journal {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

  void add(std::string e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      threads.push_back(std::this_thread::get_id());
    }
    changed.notify_all();
  }
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kBound, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A desktop whose loop runs queued closures on the thread that called loop().
class ScriptedDesktop : public tray::Desktop {
 public:
  ScriptedDesktop(std::shared_ptr<Journal> journal, std::string openError)
      : journal_(std::move(journal)), openError_(std::move(openError)) {}

  std::string open(tray::DesktopEvents events) override {
    events_ = std::move(events);
    journal_->add("open");
    return openError_;
  }
  // The system announces the end of the session to the tray window.
  void announceSessionEnd() {
    post([this] {
      events_.sessionEnds();
      journal_->add("session end handled");
    });
  }
  std::string loop() override {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      queued_.wait(lock, [&] { return !queue_.empty(); });
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    return {};
  }
  void stop() override { stopped_ = true; }  // on the loop's thread, which reads it under mu_ next
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    queued_.notify_one();
  }
  void setIcon(std::span<const std::uint8_t> ico) override {
    journal_->add("icon " + std::to_string(ico.size()) + (ico.data() == tray::kIcon.data() ? " (ours)" : ""));
  }
  void setTooltip(std::string_view text) override { journal_->add("tooltip " + std::string(text)); }
  void addItem(int index, std::string_view title, std::string_view tooltip) override {
    journal_->add("item " + std::to_string(index) + " " + std::string(title) + " / " + std::string(tooltip));
  }
  void removeIcon() override { journal_->add("remove icon"); }

 private:
  std::shared_ptr<Journal> journal_;
  std::string openError_;
  tray::DesktopEvents events_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

// Opens nothing; notes each URL and can hold the click loop busy.
struct Browser {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> urls;
  bool hold = false;  // the next open stays busy until release()
  bool busy = false;

  void open(const std::string& url) {
    std::unique_lock lock(mu);
    urls.push_back(url);
    busy = hold;
    changed.notify_all();
    changed.wait(lock, [&] { return !busy; });
  }
  bool waitBusy() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kBound, [&] { return busy; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      busy = hold = false;
    }
    changed.notify_all();
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kBound, [&] { return urls.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return urls;
  }
};

// The tray as main runs it, on a thread of its own that stands for the main thread.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    if (main_.joinable()) main_.join();
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  void start(std::string openError = {}) {
    auto desktop = std::make_unique<ScriptedDesktop>(journal_, std::move(openError));
    desktop_ = desktop.get();
    backend_ = std::make_unique<tray::LoopBackend>(std::move(desktop));
    main_ = std::thread([this, done = std::move(donePromise_)]() mutable {
      mainThread_ = std::this_thread::get_id();
      backend_->Run(
          [this] {
            readyRan_ = true;
            tray::onReady(*backend_, [this](const std::string& url) { browser_.open(url); });
          },
          [this] { journal_->add("exit hook"); });
      done.set_value();
    });
  }

  // Clicks an item as soon as the click loop waits for one.
  bool clickWhenWaiting(int index) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!backend_->Click(index)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);  // polls the loop's state; no ordering rests on it
    }
    return true;
  }

  bool runReturned() { return done_.wait_for(kBound) == std::future_status::ready; }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  Browser browser_;
  std::unique_ptr<tray::LoopBackend> backend_;
  ScriptedDesktop* desktop_ = nullptr;  // owned by backend_
  std::promise<void> donePromise_;
  std::future<void> done_ = donePromise_.get_future();
  std::thread main_;
  std::thread::id mainThread_;
  std::atomic<bool> readyRan_{false};
  std::optional<std::string> oldTz_;
};

TEST_F(TrayTest, BuildsTheLocalisedMenuOnTheLoopThreadAndOpensPages) {
  setenv("TZ", "Asia/Taipei", 1);
  start();
  ASSERT_TRUE(journal_->waitFor("item 2 退出 / 退出"));
  EXPECT_EQ(journal_->snapshot(), (std::vector<std::string>{
                                      "open",
                                      "icon 4286 (ours)",
                                      "tooltip 凱瓦卓諾",
                                      "item 0 官方網站 / 官方網站",
                                      "item 1 健康地圖 / 健康地圖",
                                      "item 2 退出 / 退出",
                                  }));

  ASSERT_TRUE(clickWhenWaiting(0));
  ASSERT_TRUE(browser_.waitCount(1));
  ASSERT_TRUE(clickWhenWaiting(1));
  ASSERT_TRUE(browser_.waitCount(2));
  ASSERT_TRUE(clickWhenWaiting(0));
  ASSERT_TRUE(browser_.waitCount(3));
  EXPECT_EQ(browser_.seen(), (std::vector<std::string>{std::string(settings::kHomepageURL),
                                                       std::string(settings::kHealthmapURL),
                                                       std::string(settings::kHomepageURL)}));

  ASSERT_TRUE(clickWhenWaiting(2));
  ASSERT_TRUE(runReturned());
  main_.join();
  // Everything the desktop did happened on the tray's main thread.
  std::lock_guard lock(journal_->mu);
  for (auto id : journal_->threads) EXPECT_EQ(id, mainThread_);
}

TEST_F(TrayTest, ClicksWhileTheLoopIsBusyAreDropped) {
  start();
  ASSERT_TRUE(journal_->waitFor("item 2 Quit / Quit"));
  {
    std::lock_guard lock(browser_.mu);
    browser_.hold = true;
  }
  ASSERT_TRUE(clickWhenWaiting(0));
  ASSERT_TRUE(browser_.waitBusy());
  // The loop is inside open: nothing is handed over, nothing is queued.
  EXPECT_FALSE(backend_->Click(1));
  EXPECT_FALSE(backend_->Click(0));
  EXPECT_FALSE(backend_->Click(2));
  browser_.release();

  ASSERT_TRUE(clickWhenWaiting(1));
  ASSERT_TRUE(browser_.waitCount(2));
  ASSERT_TRUE(clickWhenWaiting(2));
  ASSERT_TRUE(runReturned());
  EXPECT_EQ(browser_.seen(),
            (std::vector<std::string>{std::string(settings::kHomepageURL), std::string(settings::kHealthmapURL)}));
}

TEST_F(TrayTest, QuitClosesOnceRemovingTheIconBeforeTheExitHookOnTheMainThread) {
  start();
  ASSERT_TRUE(journal_->waitFor("item 2 Quit / Quit"));
  ASSERT_TRUE(clickWhenWaiting(2));
  EXPECT_FALSE(backend_->Click(2));  // a second quick "Quit" finds no waiting loop
  // More quit requests and the end of the session, from other threads, change nothing.
  std::thread a([&] { backend_->Quit(); });
  std::thread b([&] { backend_->EndSession(); });
  a.join();
  b.join();
  ASSERT_TRUE(runReturned());
  main_.join();

  const auto events = journal_->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "exit hook"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "remove icon"), 1);
  EXPECT_EQ(events[events.size() - 2], "remove icon");
  EXPECT_EQ(events.back(), "exit hook");
  std::lock_guard lock(journal_->mu);
  EXPECT_EQ(journal_->threads.back(), mainThread_);
  EXPECT_TRUE(browser_.seen().empty());
}

TEST_F(TrayTest, EndOfSessionClosesTheTrayAndReleasesTheClickLoop) {
  start();
  ASSERT_TRUE(journal_->waitFor("item 2 Quit / Quit"));
  backend_->EndSession();
  ASSERT_TRUE(runReturned());  // Run also waited for the ready callback to return
  main_.join();
  const auto events = journal_->snapshot();
  EXPECT_EQ(events[events.size() - 2], "remove icon");
  EXPECT_EQ(events.back(), "exit hook");
  EXPECT_FALSE(backend_->Click(0));
  EXPECT_TRUE(browser_.seen().empty());
}

// A logoff announced to the tray window: the tray closes before the window's
// answer, since the system may end the process right after it.
TEST_F(TrayTest, ALogoffClosesTheTrayBeforeItIsAnswered) {
  start();
  ASSERT_TRUE(journal_->waitFor("item 2 Quit / Quit"));
  desktop_->announceSessionEnd();
  ASSERT_TRUE(runReturned());
  main_.join();
  const auto events = journal_->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"remove icon", "exit hook", "session end handled"}));
}

TEST_F(TrayTest, ATrayThatCannotBeSetUpReportsAndReturnsAtOnce) {
  testing::internal::CaptureStderr();
  start("cannot open the display");
  const bool returned = runReturned();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned);
  main_.join();
  EXPECT_NE(err.find("tray: cannot open the display"), std::string::npos) << err;
  EXPECT_FALSE(readyRan_);
  EXPECT_EQ(journal_->snapshot(), std::vector<std::string>{"open"});  // no icon removed, no exit hook
}

}  // namespace
