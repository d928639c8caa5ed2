// The notification-area icon as the platform shows it: a loop that owns the icon
// and its menu, a ready callback on a thread of its own, and an exit hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace tray {

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the tray loop on the calling (main) thread. Once the icon and the empty
  // menu exist, starts onReady on a thread of its own. When the tray closes (the
  // first Quit, or EndSession) the icon is removed, onExit runs on the calling
  // thread and Run returns. A tray that cannot be set up reports it and returns
  // at once without calling either.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  virtual void SetIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // Appends a menu item. Its clicks are offered to the click loop under the
  // returned index (0 for the first item, and so on).
  virtual int AddItem(std::string_view title, std::string_view tooltip) = 0;
  // Waits until a menu item is clicked and returns its index. A click that comes
  // while nobody waits here is dropped. Gives -1 once the tray has closed.
  virtual int WaitClick() = 0;
  // Asks the tray loop to close; only the first request counts. Any thread.
  virtual void Quit() = 0;
  // The user's session ends (logoff; SIGINT or SIGTERM on Linux): the icon is
  // removed and the exit hook runs on the loop's thread. Any thread.
  virtual void EndSession() = 0;
};

// The backend for this machine: the desktop tray when a display is there,
// otherwise the headless one.
std::unique_ptr<Backend> MakeBackend();

// No icon and no menu: the loop waits until EndSession or Quit.
std::unique_ptr<Backend> MakeHeadlessBackend();

}  // namespace tray
