// The tray of a session without a display: no icon and no menu. The loop waits
// until the session ends (or a quit request comes), then runs the exit hook.
#include <condition_variable>
#include <mutex>

#include "tray_backend.h"

namespace tray {

namespace {

class Headless : public Backend {
 public:
  void Run(std::function<void()> /*onReady: there is no icon to get ready*/, std::function<void()> onExit) override {
    {
      std::unique_lock lock(mu_);
      closed_.wait(lock, [this] { return closing_; });
    }
    if (onExit) onExit();
  }

  void SetIcon(std::span<const std::uint8_t>) override {}
  void SetTooltip(std::string_view) override {}

  int AddItem(std::string_view, std::string_view) override {
    const std::lock_guard lock(mu_);
    return items_++;
  }

  // No item can be clicked: waits until the tray closes and gives -1.
  int WaitClick() override {
    std::unique_lock lock(mu_);
    closed_.wait(lock, [this] { return closing_; });
    return -1;
  }

  void Quit() override { close(); }
  void EndSession() override { close(); }

 private:
  void close() {
    {
      const std::lock_guard lock(mu_);
      closing_ = true;
    }
    closed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable closed_;  // closing_ became true
  bool closing_ = false;            // guarded by mu_; never goes back to false
  int items_ = 0;                   // guarded by mu_
};

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<Headless>(); }

}  // namespace tray
