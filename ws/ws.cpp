// Placeholder until the event channel lands.
#include "ws/ws.h"

#include "util/log.h"

namespace ws {

namespace {
class StubHub : public WS {
 public:
  void OnConnect(std::function<void(const std::shared_ptr<Client>&)>) override {}
  void OnDisconnect(std::function<void(std::int64_t)>) override {}
  void Broadcast(std::string_view) override {}
  void Broadcast(std::string_view, const boost::json::value&) override {}
};
}  // namespace

std::shared_ptr<WS> WS::New(const Options&) { return std::make_shared<StubHub>(); }

void Listen(const certutil::Cert&, std::shared_ptr<WS>) { qlog::Fatal("listener is not built yet"); }

}  // namespace ws
