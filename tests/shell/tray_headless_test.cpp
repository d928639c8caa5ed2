#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tray_backend.h"

namespace {

using namespace std::chrono_literals;

// Run blocks until the session ends, then runs the exit hook on its own thread.
TEST(HeadlessTrayTest, RunWaitsForEndSessionThenRunsTheExitHookOnTheLoopThread) {
  for (const bool viaQuit : {false, true}) {
    auto backend = tray::MakeHeadlessBackend();
    std::promise<void> started;
    std::atomic<bool> readyCalled{false};
    std::thread::id exitThread;
    int exits = 0;
    auto loop = std::async(std::launch::async, [&] {
      started.set_value();
      backend->Run([&] { readyCalled = true; },
                   [&] {
                     exitThread = std::this_thread::get_id();
                     ++exits;
                   });
      return std::this_thread::get_id();
    });
    started.get_future().wait();
    // Nothing ends the loop by itself.
    EXPECT_EQ(loop.wait_for(50ms), std::future_status::timeout);
    if (viaQuit) {
      backend->Quit();
    } else {
      backend->EndSession();
    }
    backend->EndSession();  // later requests change nothing
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exitThread, loop.get());
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(readyCalled);
  }
}

// A signal that came before the loop started still ends it.
TEST(HeadlessTrayTest, EndSessionBeforeRun) {
  auto backend = tray::MakeHeadlessBackend();
  backend->EndSession();
  int exits = 0;
  auto loop = std::async(std::launch::async, [&] { backend->Run({}, [&] { ++exits; }); });
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(backend->WaitClick(), -1);
}

}  // namespace
