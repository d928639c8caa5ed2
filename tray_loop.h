// The tray's life on a desktop, apart from the desktop itself: the ready callback
// on a thread of its own, calls from that thread carried out on the loop's
// thread, click delivery, quit once, and the exit hook on the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tray_backend.h"

namespace tray {

// What the desktop tells the tray, always on the loop's thread.
struct DesktopEvents {
  // The user picked the menu item with this index.
  std::function<void(int index)> click;
  // The user's session ends (logoff): close the tray now, before returning.
  std::function<void()> sessionEnds;
};

// A desktop's notification area: one icon with a menu, driven by an event loop
// on the thread that calls loop(). Every call but post() is made on that thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Creates the icon (without picture or tooltip yet) and its empty menu. Gives
  // an error text when the tray cannot be set up.
  virtual std::string open(DesktopEvents events) = 0;
  // Dispatches events until stop() is called from the loop's thread. Gives an
  // error text when the loop itself failed.
  virtual std::string loop() = 0;
  virtual void stop() = 0;
  // Queues fn to run on the loop's thread while loop() dispatches. Safe from any
  // thread; fn never runs on the caller's thread, nor once the loop has ended.
  virtual void post(std::function<void()> fn) = 0;

  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void setTooltip(std::string_view text) = 0;
  virtual void addItem(int index, std::string_view title, std::string_view tooltip) = 0;
  // Takes the icon and its menu off the screen.
  virtual void removeIcon() = 0;
};

// A Backend over a Desktop.
class LoopBackend final : public Backend {
 public:
  explicit LoopBackend(std::unique_ptr<Desktop> desktop);
  ~LoopBackend() override;
  LoopBackend(const LoopBackend&) = delete;
  LoopBackend& operator=(const LoopBackend&) = delete;

  // Run returns once the tray has closed and the ready callback has returned
  // (WaitClick and calls from the ready thread give up when the tray closes).
  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void SetIcon(std::span<const std::uint8_t> ico) override;
  void SetTooltip(std::string_view text) override;
  int AddItem(std::string_view title, std::string_view tooltip) override;
  int WaitClick() override;
  void Quit() override;
  void EndSession() override;

  // The user picked menu item `index`. The click loop gets it only if it is
  // waiting in WaitClick at this moment; otherwise it is dropped. True when the
  // click was handed over.
  bool Click(int index);

 private:
  struct Shared;

  // Runs fn on the loop's thread and waits until it has run or the tray closed.
  void onLoop(std::function<void(Desktop&)> fn);
  // Closes the tray once: icon off, exit hook, loop ended. On the loop's thread.
  void close();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Desktop> desktop_;
  std::function<void()> onExit_;  // set by Run before any other thread can close
  std::atomic<bool> quitAsked_{false};
  std::atomic<int> items_{0};
};

}  // namespace tray
