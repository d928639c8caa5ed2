// The tray's life on a desktop: threads, click delivery and closing.
#include "tray_loop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace tray {

// State shared by the loop's thread, the ready thread and the closures queued on
// the loop (which may outlive a call that gave up waiting for them).
struct LoopBackend::Shared {
  std::mutex mu;
  std::condition_variable changed;  // any of the fields below changed
  bool closed = false;              // the tray has closed: nothing more is shown or delivered
  bool waiting = false;             // the click loop waits in WaitClick
  int pending = -1;                 // a click handed to the waiting loop, not yet taken
};

LoopBackend::LoopBackend(std::unique_ptr<Desktop> desktop)
    : shared_(std::make_shared<Shared>()), desktop_(std::move(desktop)) {}

LoopBackend::~LoopBackend() = default;

void LoopBackend::Run(std::function<void()> onReady, std::function<void()> onExit) {
  onExit_ = std::move(onExit);
  DesktopEvents events{
      .click = [this](int index) { Click(index); },
      .sessionEnds = [this] { close(); },
  };
  if (std::string err = desktop_->open(std::move(events)); !err.empty()) {
    qlog::Print("tray: ", err);
    return;
  }
  std::thread ready(std::move(onReady));
  if (std::string err = desktop_->loop(); !err.empty()) qlog::Print("tray: ", err);
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->changed.notify_all();
  ready.join();
}

void LoopBackend::onLoop(std::function<void(Desktop&)> fn) {
  auto done = std::make_shared<bool>(false);  // guarded by shared_->mu
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
  }
  desktop_->post([shared = shared_, done, desktop = desktop_.get(), fn = std::move(fn)] {
    bool closed = false;
    {
      std::lock_guard lock(shared->mu);
      closed = shared->closed;
    }
    if (!closed) fn(*desktop);
    {
      std::lock_guard lock(shared->mu);
      *done = true;
    }
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait(lock, [&] { return *done || shared_->closed; });
}

void LoopBackend::SetIcon(std::span<const std::uint8_t> ico) {
  onLoop([ico](Desktop& d) { d.setIcon(ico); });
}

void LoopBackend::SetTooltip(std::string_view text) {
  onLoop([text = std::string(text)](Desktop& d) { d.setTooltip(text); });
}

int LoopBackend::AddItem(std::string_view title, std::string_view tooltip) {
  const int index = items_++;
  onLoop([index, title = std::string(title), tooltip = std::string(tooltip)](Desktop& d) {
    d.addItem(index, title, tooltip);
  });
  return index;
}

int LoopBackend::WaitClick() {
  std::unique_lock lock(shared_->mu);
  shared_->waiting = true;
  shared_->changed.wait(lock, [&] { return shared_->pending >= 0 || shared_->closed; });
  shared_->waiting = false;
  const int clicked = shared_->closed ? -1 : shared_->pending;
  shared_->pending = -1;
  return clicked;
}

bool LoopBackend::Click(int index) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->waiting || shared_->pending >= 0 || shared_->closed) return false;
    shared_->pending = index;
  }
  shared_->changed.notify_all();
  return true;
}

void LoopBackend::Quit() {
  if (quitAsked_.exchange(true)) return;
  desktop_->post([this] { close(); });
}

void LoopBackend::EndSession() {
  desktop_->post([this] { close(); });
}

void LoopBackend::close() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    shared_->closed = true;
  }
  shared_->changed.notify_all();
  desktop_->removeIcon();
  if (onExit_) onExit_();
  desktop_->stop();
}

}  // namespace tray
