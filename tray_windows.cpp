// The tray in the Windows notification area: a hidden window that owns the icon,
// its popup menu and the message loop of the main thread.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>

#include "certutil/windows_text.h"
#include "tray_backend.h"
#include "tray_loop.h"
#include "util/log.h"

namespace tray {
namespace {

using certutil::win::systemMessage;
using certutil::win::widen;

constexpr UINT kIconMessage = WM_APP + 1;  // mouse events on the icon
constexpr UINT kRunMessage = WM_APP + 2;   // a queued closure: lParam owns a std::function<void()>
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;  // menu item i has the command kFirstCommand + i
constexpr wchar_t kClassName[] = L"QuarlinAgentTray";

std::string lastError() { return systemMessage(::GetLastError()); }

class WinDesktop final : public Desktop {
 public:
  WinDesktop() = default;
  ~WinDesktop() override {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    if (menu_ != nullptr) ::DestroyMenu(menu_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }
  WinDesktop(const WinDesktop&) = delete;
  WinDesktop& operator=(const WinDesktop&) = delete;

  std::string open(DesktopEvents events) override {
    events_ = std::move(events);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinDesktop::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return "cannot register the tray window: " + lastError();
    }
    hwnd_ = ::CreateWindowExW(0, kClassName, L"quarlin-agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                              this);
    if (hwnd_ == nullptr) return "cannot create the tray window: " + lastError();
    target_ = hwnd_;
    if (!showIcon()) return "cannot add the notification icon: " + lastError();
    menu_ = ::CreatePopupMenu();
    if (menu_ == nullptr) return "cannot create the menu: " + lastError();
    return {};
  }

  std::string loop() override {
    MSG msg;
    for (;;) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) return {};
      if (got < 0) return "the message loop failed: " + lastError();
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  void stop() override {
    // Closing the window ends the loop (WM_DESTROY posts the quit message).
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }

  void post(std::function<void()> fn) override {
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    // Once the window is gone nothing runs any more, and the closure is dropped here.
    const HWND target = target_.load();
    if (target != nullptr && ::PostMessageW(target, kRunMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) {
      owned.release();
    }
  }

  void setIcon(std::span<const std::uint8_t> ico) override {
    // The file's one image: its size at offset 14 and its offset at 18.
    if (ico.size() < 22) return report("the icon is too short");
    const auto le32 = [&](std::size_t at) {
      return DWORD(ico[at]) | DWORD(ico[at + 1]) << 8 | DWORD(ico[at + 2]) << 16 | DWORD(ico[at + 3]) << 24;
    };
    const DWORD size = le32(14), offset = le32(18);
    if (offset > ico.size() || size > ico.size() - offset) return report("the icon's image lies outside the file");
    HICON icon = ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000, 0, 0,
                                            LR_DEFAULTCOLOR);
    if (icon == nullptr) return report("cannot read the icon: " + lastError());
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    icon_ = icon;
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_ICON;
    nid.hIcon = icon_;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) report("cannot set the icon: " + lastError());
  }

  void setTooltip(std::string_view text) override {
    tip_ = widen(text);
    // The notification area keeps at most 127 UTF-16 units and a terminator; a
    // surrogate pair is never cut in half.
    constexpr std::size_t kMax = sizeof(NOTIFYICONDATAW{}.szTip) / sizeof(wchar_t) - 1;
    if (tip_.size() > kMax) {
      std::size_t keep = kMax;
      if (IS_HIGH_SURROGATE(tip_[keep - 1])) --keep;
      tip_.resize(keep);
    }
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_TIP;
    tip_.copy(nid.szTip, tip_.size());
    if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) report("cannot set the tooltip: " + lastError());
  }

  void addItem(int index, std::string_view title, std::string_view /*tooltip: menus show none*/) override {
    if (menu_ == nullptr) return;
    if (!::AppendMenuW(menu_, MF_STRING, kFirstCommand + index, widen(title).c_str())) {
      report("cannot add a menu item: " + lastError());
    }
  }

  void removeIcon() override {
    NOTIFYICONDATAW nid = iconData();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }

 private:
  static void report(const std::string& what) { qlog::Print("tray: ", what); }

  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    return nid;
  }

  // Adds the icon with the picture and tooltip it has so far (again after the
  // taskbar was created anew).
  bool showIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = kIconMessage;
    if (icon_ != nullptr) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    if (!tip_.empty()) {
      nid.uFlags |= NIF_TIP;
      tip_.copy(nid.szTip, tip_.size());
    }
    return ::Shell_NotifyIconW(NIM_ADD, &nid);
  }

  // The menu with its lower left corner at the pointer; a pick goes to the click loop.
  void showMenu() {
    POINT at{};
    ::GetCursorPos(&at);
    // The window must be in front, or the menu would not close when the user
    // clicks elsewhere.
    ::SetForegroundWindow(hwnd_);
    const UINT command = ::TrackPopupMenu(menu_, TPM_LEFTALIGN | TPM_BOTTOMALIGN | TPM_RETURNCMD | TPM_NONOTIFY,
                                          at.x, at.y, 0, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (command >= kFirstCommand && events_.click) events_.click(static_cast<int>(command - kFirstCommand));
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case kIconMessage:
        if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP) showMenu();
        return 0;
      case kRunMessage: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lParam));
        (*fn)();
        return 0;
      }
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns.
        if (wParam && events_.sessionEnds) events_.sessionEnds();
        return 0;
      case WM_DESTROY:
        target_ = nullptr;
        hwnd_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          if (!showIcon()) report("cannot add the notification icon again: " + lastError());
          return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WinDesktop*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      self->hwnd_ = hwnd;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WinDesktop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || msg == WM_NCDESTROY) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->handle(hwnd, msg, wParam, lParam);
  }

  DesktopEvents events_;
  HWND hwnd_ = nullptr;                // the tray window, on the loop's thread
  std::atomic<HWND> target_ = nullptr;  // the same for post(), from any thread
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tip_;
  UINT taskbarCreated_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<LoopBackend>(std::make_unique<WinDesktop>()); }

}  // namespace tray
