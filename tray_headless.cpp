// Placeholder until the headless backend lands.
#include "tray_backend.h"

namespace tray {
namespace {
class Headless : public Backend {
 public:
  void Run(std::function<void()>, std::function<void()> onExit) override { onExit(); }
  void SetIcon(std::span<const std::uint8_t>) override {}
  void SetTooltip(std::string_view) override {}
  int AddItem(std::string_view, std::string_view) override { return 0; }
  int WaitClick() override { return -1; }
  void Quit() override {}
  void EndSession() override {}
};
}  // namespace
std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<Headless>(); }
}  // namespace tray
