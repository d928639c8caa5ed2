/*
 * A blocking TLS WebSocket client over one io_context. Each public call starts one asynchronous
 * Beast operation and runs the context through Impl::run until it finishes or its time-out closes
 * the socket. Connect builds the stream and must come first, since Send, SendBinary, Ping, Close
 * and Read all use impl_->ws. A control callback counts pongs seen while frames are read. Connect
 * records the server's handshake response even when the upgrade fails.
 */
#include "ws_test_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <utility>

#include "run_for.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsTestClient::Impl {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<websocket::stream<ssl::stream<beast::tcp_stream>>> ws;
  beast::flat_buffer buffer;
  WsHandshake hs;
  // Only the control callback set in Connect increments this, so pongs are counted while a read or
  // close is processing incoming frames.
  int pongs = 0;

  // Runs one asynchronous operation to its end or until the time-out, after
  // which the socket is closed so the operation completes.
  template <class Start>
  error_code run(Start&& start, std::chrono::milliseconds timeout, bool* timedOut = nullptr) {
    return RunFor(ioc, std::forward<Start>(start), timeout, [&] {
      // Closing the TCP socket makes the pending operation complete with an error. RunFor then
      // returns timed_out, and *timedOut lets Read and Close report that as a separate flag.
      if (timedOut) *timedOut = true;
      error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() = default;

const WsHandshake& WsTestClient::handshake() const { return impl_->hs; }
int WsTestClient::pongs() const { return impl_->pongs; }

std::string WsTestClient::Connect(const WsConnectOptions& o) {
  auto& d = *impl_;
  // Without caFile any server certificate is accepted. With it, the chain must end at that file
  // and the certificate must name o.host.
  if (o.caFile.empty()) {
    d.ctx.set_verify_mode(ssl::verify_none);
  } else {
    d.ctx.load_verify_file(o.caFile);
    d.ctx.set_verify_mode(ssl::verify_peer);
    d.ctx.set_verify_callback(ssl::host_name_verification(o.host));
  }
  d.ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(d.ioc, d.ctx);
  auto& ws = *d.ws;
  // The callback keeps a reference to d, which stays valid because Impl owns the stream.
  ws.control_callback([&d](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++d.pongs;
  });
  websocket::permessage_deflate pmd;
  pmd.client_enable = o.compression;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::decorator([origin = o.origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), o.host.c_str());

  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), o.port);
  if (auto ec = d.run([&](auto h) { beast::get_lowest_layer(ws).socket().async_connect(ep, h); }, o.timeout)) {
    return "connect: " + ec.message();
  }
  if (auto ec = d.run([&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); }, o.timeout)) {
    return "tls: " + ec.message();
  }
  websocket::response_type res;
  // The Host header carries the port, for example agent.kelvadro.com:8988.
  const std::string hostHeader = o.host + ":" + std::to_string(o.port);
  const auto ec = d.run([&](auto h) { ws.async_handshake(res, hostHeader, o.path, h); }, o.timeout);
  // The response is recorded before ec is checked, so a refused upgrade still shows its status,
  // headers and body through handshake().
  d.hs.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // tolower goes through unsigned char so bytes of 0x80 and above are valid arguments. A
    // repeated header name keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    d.hs.headers[name] = std::string(f.value());
  }
  d.hs.body = res.body();
  if (ec) return "websocket: " + ec.message();
  return {};
}

bool WsTestClient::Send(std::string_view text) {
  auto& d = *impl_;
  d.ws->text(true);
  return !d.run([&](auto h) { d.ws->async_write(asio::buffer(text.data(), text.size()), h); },
                std::chrono::seconds(5));
}

bool WsTestClient::SendBinary(std::string_view data) {
  auto& d = *impl_;
  d.ws->binary(true);
  const bool ok = !d.run([&](auto h) { d.ws->async_write(asio::buffer(data.data(), data.size()), h); },
                         std::chrono::seconds(5));
  // Text mode is restored whatever the write's outcome.
  d.ws->text(true);
  return ok;
}

bool WsTestClient::Ping(std::string_view payload) {
  auto& d = *impl_;
  return !d.run([&](auto h) { d.ws->async_ping(websocket::ping_data(payload.data(), payload.size()), h); }, std::chrono::seconds(5));
}

WsMessage WsTestClient::Close(std::uint16_t code) {
  auto& d = *impl_;
  WsMessage m;
  m.ec = d.run([&](auto h) { d.ws->async_close(websocket::close_reason(code), h); }, std::chrono::seconds(5),
               &m.timedOut);
  // reason() holds the code from the server's close frame, or 0 when that frame carried none.
  m.closeCode = d.ws->reason().code;
  return m;
}

WsMessage WsTestClient::Read(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  WsMessage m;
  // The buffer is cleared first so data holds only this message.
  d.buffer.clear();
  m.ec = d.run([&](auto h) { d.ws->async_read(d.buffer, h); }, timeout, &m.timedOut);
  if (!m.ec) {
    m.ok = true;
    m.binary = d.ws->got_binary();
    m.data = beast::buffers_to_string(d.buffer.data());
  } else if (m.ec == websocket::error::closed) {
    m.closeCode = d.ws->reason().code;
  }
  return m;
}

bool WsTestClient::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each Read gets only the time still left, so the whole wait stays within timeout. Binary
    // messages and other texts are read and dropped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto m = Read(left);
    if (!m.ok) return false;
    if (!m.binary && m.data == text) return true;
  }
}

void WsTestClient::Drop() {
  error_code ignored;
  // Closing the socket itself sends neither a WebSocket close frame nor a TLS close_notify. Before
  // Connect there is no stream, and nothing happens.
  if (impl_->ws) beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
}

}  // namespace testsupport
