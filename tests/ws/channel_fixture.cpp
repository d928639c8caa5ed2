/*
 * Provides test helpers for the WebSocket listener: a certificate directory and description, a
 * polling wait, a capture of standard error through a pipe, a server running a ws::Listener on its
 * own thread, and a client connection over TLS or plain TCP. TlsConn keeps every received byte in
 * one pending buffer inside its Impl. This lets ReadUntil, ReadResponse, ReadFrame and ReadToEnd
 * be mixed on one connection, each taking what it parses from the front and leaving the rest. Each
 * network step runs the io_context through RunFor with a time bound. A TestServer must be started
 * before its port is read.
 */
#include "channel_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent_process.h"
#include "run_for.h"

// Sanitizer reports must reach the real standard error even while the log is captured.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace wstest {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A non-empty QA_WS_CERT_DIR wins. Otherwise a certificate is made once into a temporary directory
// that lives until the process exits. If the script fails, the exception carries its output, and a
// later call tries again, because a static whose initialiser throws is initialised anew on its
// next use.
const std::string& CertDir() {
  static const std::string dir = [] {
    if (const char* d = std::getenv("QA_WS_CERT_DIR"); d && *d) return std::string(d);
    // Run by hand, outside CTest: make one for this process.
    static testsupport::TempDir tmp;
    const std::string script = std::string(QA_WS_SOURCE_DIR) + "/make_cert.sh";
    const auto r = testsupport::Run({"/bin/sh", script, tmp.path()});
    if (r.exit.status != 0) throw std::runtime_error("make_cert.sh failed: " + r.output);
    return tmp.path();
  }();
  return dir;
}

// Names the certificate and key files inside CertDir, which may create them on the first call.
certutil::Cert TestCert() {
  return certutil::Cert{.CommonName = {"agent.kelvadro.com"},
                        .OrgName = "Kelvadro",
                        .CertPath = CertDir() + "/cert.pem",
                        .KeyPath = CertDir() + "/key.pem"};
}

// Polls the predicate every millisecond. It returns false only when the predicate is still false
// after the deadline has passed, so a predicate that is already true returns at once even with a
// zero timeout.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

namespace {
// Duplicates the original standard error to a descriptor numbered 3 or above, once, before any
// LogCapture redirects it. The weak symbol is non-null only when a sanitizer runtime is linked,
// and its reports are then sent to this copy.
int realStderr() {
  static const int fd = [] {
    const int d = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(d)));
    return d;
  }();
  return fd;
}
}  // namespace

LogCapture::LogCapture() {
  // Must run before the dup2 below, or the saved copy would be the pipe instead of the real
  // standard error.
  realStderr();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  ::dup2(writeFd_, STDERR_FILENO);
  // The reader drains the pipe into text_ until read returns 0 (all write ends closed) or fails,
  // waking WaitFor after each chunk.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n <= 0) break;
      const std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
}

// The order matters: standard error is pointed back at the saved copy and the pipe's write end is
// closed, so the reader sees end of file and can be joined. The captured text is then replayed to
// the real standard error.
LogCapture::~LogCapture() {
  ::dup2(realStderr(), STDERR_FILENO);
  ::close(writeFd_);
  reader_.join();
  ::close(readFd_);
  const std::string text = Text();
  if (!text.empty()) {
    const std::string out = "--- log ---\n" + text;
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  }
}

// Searches the whole captured text, so a needle written before this call is also found at once.
bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

std::string LogCapture::Text() {
  const std::lock_guard lock(mu_);
  return text_;
}

std::size_t LogCapture::Count(std::string_view needle) {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts non-overlapping occurrences, resuming after each match; "aa" in "aaaa" counts 2.
  for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + needle.size())) ++n;
  return n;
}

ws::ListenerConfig TestServer::Config() {
  ws::ListenerConfig c;
  // Port 0 lets the system choose a free port; Start reads the bound port back into port_.
  c.port = 0;
  return c;
}

// The origin list goes to the hub's options; the hub is shared with the listener and is read by
// WaitLive.
TestServer::TestServer(std::vector<std::string> origin, ws::ListenerConfig config)
    : hub_(std::make_shared<ws::Hub>(ws::Options{"kelvadro", std::move(origin)})), config_(std::move(config)) {}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  std::string error;
  // Open returns null and fills `error` on failure, which is turned into an exception here.
  listener_ = ws::Listener::Open(TestCert(), hub_, config_, error);
  if (!listener_) throw std::runtime_error("listener: " + error);
  port_ = listener_->port();
  // The thread gets a raw pointer, so Stop must stop the listener and join the thread before
  // resetting listener_.
  thread_ = std::thread([l = listener_.get()] { l->Run(); });
}

void TestServer::Stop() {
  // Returns at once when there is no listener, so the destructor can call it after an explicit
  // Stop or a failed Start.
  if (!listener_) return;
  listener_->Stop();
  thread_.join();
  listener_.reset();
}

bool TestServer::WaitLive(std::size_t n, std::chrono::milliseconds timeout) {
  // Waits for an exact count, so it also serves to wait for connections to drop.
  return Eventually([&] { return hub_->liveCount() == n; }, timeout);
}

// `extra` is placed between the fixed headers and the blank line, so each header in it must end
// with "\r\n".
std::string UpgradeRequest(std::string_view extra, std::string_view method, std::string_view version) {
  std::string r;
  r.append(method).append(" /socket HTTP/").append(version).append("\r\n");
  r.append("Host: agent.kelvadro.com:8988\r\n");
  r.append("Connection: Upgrade\r\nUpgrade: websocket\r\n");
  r.append("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  r.append(extra);
  r.append("\r\n");
  return r;
}

// State shared by every TlsConn call; `stream` is always created, and for plain connections only
// its socket is used.
struct TlsConn::Impl {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{ioc, ctx};
  bool tls = true;
  std::string error;
  std::string pending;  // received, not yet returned

  tcp::socket& socket() { return stream.next_layer(); }

  template <class Start>
  error_code run(Start&& start, std::chrono::milliseconds timeout) {
    // The closer given to RunFor shuts the socket so a stuck operation can be ended when the time
    // bound runs out; ReadToEnd treats asio::error::timed_out as that outcome.
    return testsupport::RunFor(ioc, std::forward<Start>(start), timeout, [&] {
      error_code ignored;
      socket().close(ignored);
    });
  }

  // Reads some more bytes into `pending`.
  error_code more(std::chrono::milliseconds timeout) {
    // The buffer lives on this frame; run returns only when the read has completed, so the handler
    // never outlives it.
    char buf[16384];
    std::size_t got = 0;
    const auto ec = run(
        [&](auto h) {
          auto done = [&got, h](error_code e, std::size_t n) mutable {
            got = n;
            h(e);
          };
          if (tls) {
            stream.async_read_some(asio::buffer(buf), done);
          } else {
            socket().async_read_some(asio::buffer(buf), done);
          }
        },
        timeout);
    // Whatever arrived is kept even when an error is returned, so callers can still parse it.
    pending.append(buf, got);
    return ec;
  }
};

TlsConn::TlsConn(unsigned short port, bool tls) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.tls = tls;
  // The server's certificate is not checked.
  d.ctx.set_verify_mode(ssl::verify_none);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // Failures are stored in `error` instead of thrown; an empty error() means the connection, and
  // for TLS also the handshake, succeeded.
  if (auto ec = d.run([&](auto h) { d.socket().async_connect(ep, h); }, 5s)) {
    d.error = "connect: " + ec.message();
    return;
  }
  if (!tls) return;
  // Sets the server name for TLS before the handshake.
  SSL_set_tlsext_host_name(d.stream.native_handle(), "agent.kelvadro.com");
  if (auto ec = d.run([&](auto h) { d.stream.async_handshake(ssl::stream_base::client, h); }, 5s)) {
    d.error = "tls: " + ec.message();
  }
}

TlsConn::~TlsConn() = default;

const std::string& TlsConn::error() const { return impl_->error; }

bool TlsConn::Write(std::string_view bytes) {
  auto& d = *impl_;
  // True only when the whole buffer was written within five seconds; `bytes` stays valid because
  // run blocks until then.
  return !d.run(
      [&](auto h) {
        auto done = [h](error_code e, std::size_t) mutable { h(e); };
        if (d.tls) {
          asio::async_write(d.stream, asio::buffer(bytes.data(), bytes.size()), done);
        } else {
          asio::async_write(d.socket(), asio::buffer(bytes.data(), bytes.size()), done);
        }
      },
      5s);
}

std::optional<std::string> TlsConn::ReadUntil(std::string_view delim, std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Returns up to and including the delimiter and keeps the rest; with pending "A\r\n\r\nB" and
    // delimiter "\r\n\r\n" it returns "A\r\n\r\n" and leaves "B".
    if (const auto pos = d.pending.find(delim); pos != std::string::npos) {
      std::string out = d.pending.substr(0, pos + delim.size());
      d.pending.erase(0, pos + delim.size());
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout or a read error gives nullopt, and any bytes already read stay in pending.
    if (left.count() <= 0 || d.more(left)) return std::nullopt;
  }
}

std::optional<HttpResponse> TlsConn::ReadResponse(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  // Eager parsing lets one put consume the body along with the header.
  parser.eager(true);
  for (;;) {
    if (!d.pending.empty()) {
      error_code ec;
      const std::size_t used = parser.put(asio::buffer(d.pending), ec);
      // need_more only means the message is incomplete; any other error is a malformed response.
      if (ec && ec != http::error::need_more) return std::nullopt;
      // Bytes after the response, such as frames that follow it, remain in pending.
      d.pending.erase(0, used);
      if (parser.is_done()) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || d.more(left)) return std::nullopt;
  }
  HttpResponse r;
  const auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // Header names are lower-cased, and a repeated header keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = msg.body();
  return r;
}

std::string TlsConn::ReadToEnd(bool& ended, std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ended = false;
  // Keeps reading until the time runs out (ended stays false) or any other error such as end of
  // stream (ended becomes true).
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto ec = d.more(left);
    if (ec == asio::error::timed_out) break;
    if (ec) {
      ended = true;
      break;
    }
  }
  // Returns everything received, including leftovers from earlier reads, and empties pending.
  return std::exchange(d.pending, {});
}

bool TlsConn::Upgrade(std::string_view extra) {
  if (!Write(UpgradeRequest(extra))) return false;
  const auto head = ReadUntil("\r\n\r\n");
  // Only a "HTTP/1.1 101 " status line counts as success; bytes after the header stay for
  // ReadFrame.
  return head && head->starts_with("HTTP/1.1 101 ");
}

bool TlsConn::WriteFrame(int opcode, std::string_view payload, bool fin, bool mask, std::uint8_t rsv) {
  std::string f;
  // FIN is the top bit, `rsv` is cut to bits 0x70, and the opcode to the low four bits.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv & 0x70) | (opcode & 0x0f)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  // Length forms: under 126 fits in the second byte; 126 adds a 16-bit big-endian length, so 300
  // bytes give 126 then 0x01 0x2C; 127 adds a 64-bit big-endian length.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(key, 4);
  // With masking, payload byte i is XORed with key[i % 4], after the key itself.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return Write(f);
}

std::optional<RawFrame> TlsConn::ReadFrame(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto& p = d.pending;
    if (p.size() >= 2) {
      // The low seven bits of the second byte give the length, or 126/127 for an extended length
      // that follows.
      std::size_t len = static_cast<unsigned char>(p[1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126 && p.size() >= 4) {
        len = (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]);
        head = 4;
      } else if (len == 127 && p.size() >= 10) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(p[i]);
        head = 10;
      }
      // An extended length counts as known only after its bytes have arrived; until the whole
      // frame is buffered, more is read.
      const bool known = (len < 126) || head > 2;
      if (known && p.size() >= head + len) {
        RawFrame f;
        f.fin = (static_cast<unsigned char>(p[0]) & 0x80) != 0;
        f.opcode = static_cast<unsigned char>(p[0]) & 0x0f;
        f.payload = p.substr(head, len);
        // Only this frame is removed; any later frame stays buffered for the next call.
        d.pending.erase(0, head + len);
        return f;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || d.more(left)) return std::nullopt;
  }
}

}  // namespace wstest
