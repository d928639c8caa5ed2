// The HTTPS listener and the network side of every connection. This is the one
// translation unit that holds the network library's templates.
//
// Threads: one network thread (Run) performs every socket, TLS and WebSocket
// operation, so no TLS object is ever used from two threads. Once a WebSocket
// handshake succeeds, the connection gets a thread of its own for registration,
// the connect hook, the read loop and its handlers; it hands its reads and
// writes to the network thread and waits for them.
#include "ws/listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/log.h"
#include "ws/internal.h"

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kDeflateAnswer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
// RFC 6455 keys are 16 random bytes in base64.
constexpr std::size_t kMaxKeySize = 24;
// Largest request head taken, cookies included.
constexpr std::uint32_t kMaxRequestHeader = 1 << 20;

using Request = http::request<http::string_body>;

// True when some header `name` holds `token` in its comma-separated list,
// compared without regard to ASCII case.
bool hasToken(const Request& req, http::field name, std::string_view token) {
  const auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (http::token_list{it->value()}.exists(token)) return true;
  }
  return false;
}

// Compression is agreed when any offer names permessage-deflate exactly; the
// offer's parameters do not matter.
bool offersDeflate(const Request& req) {
  const auto [first, last] = req.equal_range(http::field::sec_websocket_extensions);
  for (auto it = first; it != last; ++it) {
    for (const auto& ext : http::ext_list{it->value()}) {
      if (ext.first == "permessage-deflate") return true;
    }
  }
  return false;
}

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The reason of the oldest error OpenSSL has queued (the cause; later ones
// only say which layers it went through).
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (ERR_SYSTEM_ERROR(e)) return std::generic_category().message(static_cast<int>(ERR_GET_REASON(e)));  // an errno value
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The TLS stream as the WebSocket layer sees it, with two differences:
//  - once armed, every write must make progress within the write bound, or the
//    connection is dropped: this covers events, pongs and close answers alike,
//    so a peer that stops reading holds up nobody for longer than that;
//  - tearing down after a close frame closes the connection at once instead of
//    waiting for the peer's TLS close_notify, which may never come.
class TlsLayer {
 public:
  using next_layer_type = ssl::stream<tcp::socket>;
  using executor_type = next_layer_type::executor_type;

  TlsLayer(tcp::socket&& socket, ssl::context& tls) : stream_(std::move(socket), tls), timer_(stream_.get_executor()) {}

  next_layer_type& next_layer() { return stream_; }
  const next_layer_type& next_layer() const { return stream_; }
  executor_type get_executor() { return stream_.get_executor(); }
  tcp::socket& socket() { return stream_.next_layer(); }

  // Bounds the writes from now on. `owner` keeps this layer alive.
  void ArmWriteBound(std::chrono::milliseconds bound, std::weak_ptr<void> owner) {
    bound_ = bound;
    owner_ = std::move(owner);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return stream_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (bound_.count() == 0) return stream_.async_write_some(buffers, std::forward<Handler>(handler));
    const std::uint64_t gen = ++writeGen_;
    timer_.expires_after(bound_);
    timer_.async_wait([this, owner = owner_, gen](error_code ec) {
      const auto alive = owner.lock();
      if (ec || !alive || gen != writeGen_) return;
      error_code ignored;
      socket().close(ignored);  // every pending operation fails
    });
    return stream_.async_write_some(buffers, WriteDone<std::decay_t<Handler>>{std::forward<Handler>(handler), this});
  }

  // Called by the write's completion: the write made it in time.
  void writeDone() {
    ++writeGen_;
    timer_.cancel();
  }

  // The write's own handler, run after the bound is disarmed; the handler's
  // executor, allocator and cancellation slot pass through unchanged.
  template <class Handler>
  struct WriteDone {
    Handler handler;
    TlsLayer* layer;
    void operator()(error_code ec, std::size_t n) {
      layer->writeDone();
      std::move(handler)(ec, n);
    }
  };

 private:
  next_layer_type stream_;
  asio::steady_timer timer_;
  std::chrono::milliseconds bound_{0};
  std::weak_ptr<void> owner_;
  std::uint64_t writeGen_ = 0;
};

template <class Handler>
void async_teardown(beast::role_type, TlsLayer& layer, Handler&& handler) {
  error_code ignored;
  layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  layer.socket().close(ignored);
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

inline void teardown(beast::role_type, TlsLayer& layer, error_code& ec) {
  layer.socket().shutdown(tcp::socket::shutdown_send, ec);
  layer.socket().close(ec);
  ec = {};
}

}  // namespace
}  // namespace ws

namespace boost::asio {
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, ws::TlsLayer::WriteDone<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const ws::TlsLayer::WriteDone<Handler>& h) noexcept { return Associator<Handler, DefaultCandidate>::get(h.handler); }
  static auto get(const ws::TlsLayer::WriteDone<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
}  // namespace boost::asio

namespace ws {
namespace {
}  // namespace

class Session;

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(std::shared_ptr<Hub> h, ListenerConfig c) : hub(std::move(h)), config(std::move(c)) {}

  void accept();
  // Starts the thread of a connection whose WebSocket handshake succeeded.
  void spawn(const std::shared_ptr<Session>& session);
  void threadDone(std::list<std::thread>::iterator self);
  void reap();
  void track(const std::shared_ptr<Session>& session);
  void untrack(Session* session);

  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::steady_timer acceptRetry{ioc};
  const std::shared_ptr<Hub> hub;
  const ListenerConfig config;
  unsigned short port = 0;
  bool stopping = false;  // network thread

  std::mutex sessionsMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by sessionsMu

  std::mutex threadsMu;
  std::condition_variable threadsChanged;
  std::list<std::thread> running;     // guarded by threadsMu
  bool closing = false;               // guarded by threadsMu: Stop has closed every session; no thread starts after
  std::vector<std::thread> finished;  // guarded by threadsMu; joined by reap

  std::mutex runMu;
  std::condition_variable runChanged;
  bool runActive = false;  // guarded by runMu
  bool stopped = false;    // guarded by runMu
};

// One accepted network connection: the plain-HTTP detection, TLS, the HTTP
// request and the WebSocket handshake, then the open connection's reads and
// writes on behalf of its thread.
class Session final : public Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Listener::Impl> owner, tcp::socket socket)
      : owner_(std::move(owner)), ws_(std::move(socket), owner_->tls) {}
  ~Session() override { owner_->untrack(this); }

  void start();

  // Network thread: closes the socket, which ends every pending operation.
  void closeNow();

  // Conn
  Inbound Read() override;
  void Send(Frame frame, WriteTicket ticket) override;
  void Close() override;
  std::chrono::milliseconds WriteBound() const override { return owner_->config.writeBound; }

 private:
  struct Outgoing {
    Frame frame;
    WriteTicket ticket;
  };

  tcp::socket& socket() { return ws_.next_layer().socket(); }
  ssl::stream<tcp::socket>& tls() { return ws_.next_layer().next_layer(); }
  void onDetect(error_code ec, bool isTls);
  void readRequest();
  void onRequest(error_code ec);
  void refuse(http::status status, std::string_view why, bool keepAlive, unsigned version);
  void upgrade(Request req);
  void startRead();
  void writeNext();

  const std::shared_ptr<Listener::Impl> owner_;  // outlives the stream and the timer
  websocket::stream<TlsLayer> ws_;
  std::string peer_;
  beast::flat_buffer buf_;  // detection, TLS and HTTP; then inbound messages
  std::optional<http::request_parser<http::string_body>> parser_;

  // Outbound (network thread).
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;

  // Hand-over between the network thread and the connection's thread.
  std::mutex mu_;
  std::condition_variable readDone_;
  bool ended_ = false;    // guarded by mu_: no more reads or writes are taken
  bool reading_ = false;  // guarded by mu_
  error_code readError_;  // guarded by mu_
  bool readText_ = false; // guarded by mu_
};

void Session::start() {
  error_code ec;
  const auto ep = socket().remote_endpoint(ec);
  peer_ = ec ? std::string("unknown") : endpointText(ep);
  socket().set_option(tcp::no_delay(true), ec);
  beast::async_detect_ssl(socket(), buf_,
                          [self = shared_from_this()](error_code e, bool tls) { self->onDetect(e, tls); });
}

void Session::onDetect(error_code ec, bool isTls) {
  if (!ec && !isTls) {
    // Plain HTTP on the TLS port: the fixed answer, then close.
    asio::async_write(socket(), asio::buffer(kPlainHttpAnswer.data(), kPlainHttpAnswer.size()),
                      [self = shared_from_this()](error_code, std::size_t) {
                        error_code ignored;
                        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->closeNow();
                      });
    return;
  }
  const auto handshakeFailed = [this](error_code e) {
    if (!owner_->stopping) qlog::Print("http: TLS handshake error from ", peer_, ": ", e.message());
    closeNow();
  };
  if (ec) return handshakeFailed(ec);
  tls().async_handshake(ssl::stream_base::server, buf_.data(),
                                   [self = shared_from_this(), handshakeFailed](error_code e, std::size_t used) {
                                     if (e) return handshakeFailed(e);
                                     self->buf_.consume(used);
                                     self->readRequest();
                                   });
}

void Session::readRequest() {
  parser_.emplace();
  // Browsers send every cookie of the web application's domain with the
  // handshake; the parser's default of 8 KiB refuses that silently.
  parser_->header_limit(kMaxRequestHeader);
  http::async_read(tls(), buf_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
}

void Session::onRequest(error_code ec) {
  if (ec) return closeNow();  // the peer went away or sent no HTTP/1.x request
  Request req = parser_->release();
  parser_.reset();
  const bool keepAlive = req.keep_alive();
  const unsigned version = req.version();

  // The handshake's tests, in this order; the first that fails answers.
  if (!hasToken(req, http::field::connection, "upgrade")) {
    return refuse(http::status::bad_request, "'upgrade' token not found in 'Connection' header", keepAlive, version);
  }
  if (!hasToken(req, http::field::upgrade, "websocket")) {
    return refuse(http::status::bad_request, "'websocket' token not found in 'Upgrade' header", keepAlive, version);
  }
  if (req.method() != http::verb::get) {
    return refuse(http::status::method_not_allowed, "request method is not GET", keepAlive, version);
  }
  if (!hasToken(req, http::field::sec_websocket_version, "13")) {
    return refuse(http::status::bad_request, "unsupported version: 13 not found in 'Sec-Websocket-Version' header",
                  keepAlive, version);
  }
  if (!owner_->hub->CheckOrigin(req[http::field::origin])) {
    return refuse(http::status::forbidden, "request origin not allowed by the origin check", keepAlive, version);
  }
  const auto key = req[http::field::sec_websocket_key];
  if (key.empty()) {
    return refuse(http::status::bad_request, "'Sec-WebSocket-Key' header is missing or blank", keepAlive, version);
  }
  if (key.size() > kMaxKeySize) {
    return refuse(http::status::bad_request, "'Sec-WebSocket-Key' header is too long", keepAlive, version);
  }
  // The connection can be taken over: the HTTP parser only takes HTTP/1.0 and
  // HTTP/1.1 requests (anything else ended above without an answer).
  if (buf_.size() > 0) {
    qlog::Print("upgrade:", "client sent data before the handshake was complete");
    return closeNow();
  }
  upgrade(std::move(req));
}

void Session::refuse(http::status status, std::string_view why, bool keepAlive, unsigned version) {
  qlog::Print("upgrade:", why);
  auto res = std::make_shared<http::response<http::string_body>>(status, version);
  res->set("Sec-Websocket-Version", "13");
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->body() = std::string(http::obsolete_reason(status)) + "\n";
  res->prepare_payload();
  http::async_write(tls(), *res,
                    [self = shared_from_this(), res, keepAlive](error_code ec, std::size_t) {
                      if (ec || !keepAlive) return self->closeNow();
                      self->readRequest();  // the next request on the same connection
                    });
}

void Session::upgrade(Request req) {
  const bool deflate = offersDeflate(req);

  // The request passed every test above; let the WebSocket layer's own checks
  // pass too, so that it never answers with a refusal of its own.
  req.version(11);
  if (req.count(http::field::host) == 0) req.set(http::field::host, "");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.erase(http::field::sec_websocket_extensions);  // the answer below decides
  req.erase(http::field::expect);

  websocket::permessage_deflate pmd;
  pmd.server_enable = true;  // used only when the answer names the extension
  pmd.compLevel = 1;         // the fastest level
  pmd.server_no_context_takeover = true;
  pmd.client_no_context_takeover = true;
  ws_.set_option(pmd);
  ws_.read_message_max(owner_->config.readMessageMax);
  // The 101 answer: exactly these header lines in this order. The WebSocket
  // layer adds a Server header when there is none, so it gets an empty one.
  ws_.set_option(websocket::stream_base::decorator([deflate](websocket::response_type& res) {
    if (res.result() != http::status::switching_protocols) return;
    const std::string accept(res[http::field::sec_websocket_accept]);
    res.clear();
    res.version(11);
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, accept);
    if (deflate) res.set(http::field::sec_websocket_extensions, kDeflateAnswer);
    res.set(http::field::server, "");
  }));

  ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
    if (ec) {
      if (!self->owner_->stopping) qlog::Print("upgrade:", ec.message());
      return self->closeNow();
    }
    self->ws_.text(true);
    self->ws_.next_layer().ArmWriteBound(self->owner_->config.writeBound, self->weak_from_this());
    self->buf_.clear();
    self->buf_.shrink_to_fit();
    self->owner_->spawn(self);
  });
}

Conn::Inbound Session::Read() {
  std::unique_lock lock(mu_);
  if (ended_) return {};
  reading_ = true;
  asio::post(owner_->ioc, [self = shared_from_this()] { self->startRead(); });
  readDone_.wait(lock, [this] { return !reading_; });
  if (readError_) return {};
  const auto data = buf_.cdata();
  return {true, readText_, std::string_view(static_cast<const char*>(data.data()), data.size())};
}

void Session::startRead() {
  buf_.consume(buf_.size());
  if (buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();  // after an unusually large message
  ws_.async_read(buf_, [self = shared_from_this()](error_code ec, std::size_t) {
    const std::lock_guard lock(self->mu_);
    self->readError_ = ec;
    self->readText_ = self->ws_.got_text();
    self->reading_ = false;
    self->readDone_.notify_one();
  });
}

void Session::Send(Frame frame, WriteTicket ticket) {
  const std::lock_guard lock(mu_);
  if (ended_) return;  // dropped; the ticket reports as it goes
  asio::post(owner_->ioc, [self = shared_from_this(), frame = std::move(frame), ticket = std::move(ticket)]() mutable {
    self->queue_.push_back({std::move(frame), std::move(ticket)});
    if (!self->writing_) self->writeNext();
  });
}

void Session::writeNext() {
  if (closed_) queue_.clear();
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  const std::string& text = *queue_.front().frame;
  ws_.async_write(asio::buffer(text.data(), text.size()), [self = shared_from_this()](error_code, std::size_t) {
    self->queue_.pop_front();  // its ticket reports
    self->writeNext();
  });
}

void Session::Close() {
  {
    const std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  asio::post(owner_->ioc, [self = shared_from_this()] { self->closeNow(); });
}

void Session::closeNow() {
  {
    const std::lock_guard lock(mu_);
    ended_ = true;
  }
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket().close(ignored);
  if (!writing_) queue_.clear();
}

void Listener::Impl::track(const std::shared_ptr<Session>& session) {
  const std::lock_guard lock(sessionsMu);
  sessions.emplace(session.get(), session);
}

void Listener::Impl::untrack(Session* session) {
  const std::lock_guard lock(sessionsMu);
  sessions.erase(session);
}

void Listener::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: try again a little later.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
    track(session);
    session->start();
    accept();
  });
}

void Listener::Impl::spawn(const std::shared_ptr<Session>& session) {
  if (stopping) return session->closeNow();
  const std::lock_guard lock(threadsMu);
  for (auto& t : finished) t.join();
  finished.clear();
  const auto it = running.emplace(running.end());
  try {
    *it = std::thread([this, session, it]() mutable {
      hub->Serve(std::move(session));
      threadDone(it);
    });
  } catch (const std::system_error& e) {
    running.erase(it);
    qlog::Print("connection thread: ", e.what());
    session->closeNow();
  }
}

void Listener::Impl::threadDone(std::list<std::thread>::iterator self) {
  {
    const std::lock_guard lock(threadsMu);
    finished.push_back(std::move(*self));
    running.erase(self);
    threadsChanged.notify_all();
  }
  asio::post(ioc, [this] { reap(); });
}

void Listener::Impl::reap() {
  std::vector<std::thread> done;
  {
    const std::lock_guard lock(threadsMu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();  // each is past its last statement
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Listener> Listener::Open(const certutil::Cert& cert, std::shared_ptr<WS> hub,
                                         const ListenerConfig& config, std::string& error) {
  auto ownHub = std::dynamic_pointer_cast<Hub>(hub);
  if (!ownHub) {
    error = "the hub was not made by WS::New";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>(std::move(ownHub), config);
  error_code ec;
  const auto address = asio::ip::make_address(config.address, ec);
  const std::string where = config.address + ":" + std::to_string(config.port);
  if (ec) {
    error = "listen " + where + ": " + ec.message();
    return nullptr;
  }
  const tcp::endpoint endpoint(address, config.port);
  auto& acceptor = impl->acceptor;
  // SO_REUSEADDR: a restarted agent binds at once; a second one still fails
  // while the first is listening.
  if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    error = "listen " + where + ": " + ec.message();
    return nullptr;
  }
  impl->port = acceptor.local_endpoint(ec).port();

  auto& tls = impl->tls;
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(tls.native_handle(), cert.CertPath.c_str()) != 1) {
    error = "load certificate " + cert.CertPath + ": " + opensslError();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(tls.native_handle(), cert.KeyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "load private key " + cert.KeyPath + ": " + opensslError();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    error = "private key " + cert.KeyPath + " does not match certificate " + cert.CertPath + ": " + opensslError();
    return nullptr;
  }
  impl->accept();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() {
  Stop();
  std::unique_lock lock(impl_->runMu);
  impl_->runChanged.wait(lock, [this] { return !impl_->runActive; });
}

unsigned short Listener::port() const { return impl_->port; }

void Listener::Run() {
  {
    const std::lock_guard lock(impl_->runMu);
    if (impl_->stopped) return;
    impl_->runActive = true;
  }
  impl_->ioc.run();
  const std::lock_guard lock(impl_->runMu);
  impl_->runActive = false;
  impl_->runChanged.notify_all();
}

void Listener::Stop() {
  auto& d = *impl_;
  bool running = false;  // when Run is not running now, it never will: no session is served
  {
    const std::lock_guard lock(d.runMu);
    if (d.stopped) return;
    d.stopped = true;
    running = d.runActive;
  }
  asio::post(d.ioc, [&d] {
    d.stopping = true;
    error_code ignored;
    d.acceptor.close(ignored);
    d.acceptRetry.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      const std::lock_guard lock(d.sessionsMu);
      for (auto& [raw, weak] : d.sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->closeNow();
    const std::lock_guard lock(d.threadsMu);
    d.closing = true;
    d.threadsChanged.notify_all();
  });
  {
    // Until the sessions are closed, a handshake that completes may still start
    // a connection's thread, even when none is running now.
    std::unique_lock lock(d.threadsMu);
    d.threadsChanged.wait(lock, [&d, running] { return (d.closing || !running) && d.running.empty(); });
  }
  d.reap();
  d.work.reset();  // Run returns once the last operation has finished
}

namespace {
[[noreturn]] void listenOn(const certutil::Cert& cert, std::shared_ptr<WS> hub, unsigned short port) {
  ListenerConfig config;
  config.port = port;
  std::string error;
  auto listener = Listener::Open(cert, std::move(hub), config, error);
  if (!listener) qlog::Fatal(error);
  listener->Run();
  qlog::Fatal("listener stopped");
}
}  // namespace

void Listen(const certutil::Cert& cert, std::shared_ptr<WS> hub) { listenOn(cert, std::move(hub), settings::kListenPort); }

void Listen(const certutil::Cert& cert, std::shared_ptr<WS> hub, unsigned short port) {
  listenOn(cert, std::move(hub), port);
}

}  // namespace ws
