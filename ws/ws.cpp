// The event channel's hub: the origin check, the table of live connections,
// the hooks and broadcasting.
#include "ws/ws.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <random>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "util/log.h"
#include "ws/internal.h"

namespace ws {

namespace {

Hub::IdSource systemIds() {
  std::random_device rd;
  std::array<std::uint32_t, 4> seed{rd(), rd(), rd(), rd()};
  std::seed_seq seq(seed.begin(), seed.end());
  auto gen = std::make_shared<std::mt19937_64>(seq);
  return [gen] { return (*gen)(); };
}

}  // namespace

std::shared_ptr<WS> WS::New(const Options& options) { return std::make_shared<Hub>(options); }

Hub::Hub(const Options& options, IdSource ids)
    : eventPrefix_((options.EventPrefix.empty() ? std::string("ws-evnt") : options.EventPrefix) + ":"),
      ids_(ids ? std::move(ids) : systemIds()) {
  RE2::Options reOptions;
  reOptions.set_log_errors(false);  // a pattern that does not compile just never matches
  origin_.reserve(options.Origin.size());
  for (const auto& pattern : options.Origin) origin_.push_back(std::make_unique<RE2>(pattern, reOptions));
}

Hub::~Hub() = default;

void Hub::OnConnect(std::function<void(const std::shared_ptr<Client>&)> hook) { onconnect_ = std::move(hook); }

void Hub::OnDisconnect(std::function<void(std::int64_t)> hook) { ondisconnect_ = std::move(hook); }

bool Hub::CheckOrigin(std::string_view origin) const {
  const auto url = boost::urls::parse_uri_reference(origin);
  if (!url) {
    qlog::Print("origin-parse:", url.error().message());
    return false;
  }
  // The host with ":port" when the origin names a port; empty for an absent
  // origin or one without a host ("null").
  const std::string_view host = url->encoded_host_and_port();
  return std::any_of(origin_.begin(), origin_.end(),
                     [&](const auto& re) { return re->ok() && RE2::PartialMatch(host, *re); });
}

std::shared_ptr<ClientImpl> Hub::newClient(std::shared_ptr<Conn> conn) {
  const std::lock_guard lock(mu_);
  std::int64_t id;
  do {
    id = static_cast<std::int64_t>(ids_() & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  } while (clients_.contains(id));
  auto client = std::make_shared<ClientImpl>(id, eventPrefix_, std::move(conn));
  clients_.emplace(id, client);
  return client;
}

void Hub::remove(std::int64_t id) {
  const std::lock_guard lock(mu_);
  clients_.erase(id);
}

std::size_t Hub::liveCount() const {
  const std::lock_guard lock(mu_);
  return clients_.size();
}

namespace {

// Runs a hook or the read loop with its handlers. An exception that one of
// them lets out ends that connection only: it is logged, and the connection is
// closed and removed as on any other way out of its read loop.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qlog::Print("handler:", e.what());
  } catch (...) {
    qlog::Print("handler:", "unknown exception");
  }
}

}  // namespace

void Hub::Serve(std::shared_ptr<Conn> conn) {
  const auto client = newClient(std::move(conn));
  guarded([&] {
    if (onconnect_) onconnect_(client);
    client->Serve();
  });
  client->End();
  if (ondisconnect_) guarded([&] { ondisconnect_(client->ID()); });
  remove(client->ID());
}

void Hub::Broadcast(std::string_view name) { broadcast(name, nullptr); }

void Hub::Broadcast(std::string_view name, const boost::json::value& payload) { broadcast(name, &payload); }

void Hub::broadcast(std::string_view name, const boost::json::value* payload) {
  std::vector<std::shared_ptr<ClientImpl>> live;
  {
    const std::lock_guard lock(mu_);
    live.reserve(clients_.size());
    for (const auto& [id, client] : clients_) {
      if (client->conn()) live.push_back(client);
    }
  }
  if (live.empty()) return;
  const Frame frame = MakeFrame(eventPrefix_, name, payload);  // one text for every connection
  // Every connection gets the message at once; a peer that stops reading is
  // dropped after its write bound and holds up nobody for longer than that.
  auto wait = std::make_shared<WriteWait>(live.size());
  std::chrono::milliseconds bound{0};
  for (const auto& client : live) {
    bound = std::max(bound, client->conn()->WriteBound());
    client->conn()->Send(frame, WriteTicket(wait));
  }
  wait->Wait(bound * 2 + std::chrono::seconds(1));
}

}  // namespace ws
