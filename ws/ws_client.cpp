// One connection of the event channel: the read loop that turns inbound
// messages into events, the handler table, and the outbound event text.
#include "ws/ws_client.h"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "util/log.h"
#include "ws/internal.h"

namespace ws {

namespace {

// Lowercase hex digits, indexed by a 4-bit value.
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf], kHex[code & 0xf]};
  out.append(esc, sizeof esc);
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Reads s[0] unchecked, so s must not be empty; appendString only calls this with at least one
  // byte left.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 would only start overlong two-byte forms, so they are rejected here.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  // After 0xe0 the second byte must be at least 0xa0, otherwise the sequence would be an overlong
  // form of a shorter one.
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;  // no surrogates
  if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  // After 0xf0 the second byte must be at least 0x90 to rule out overlong four-byte forms.
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // After 0xf4 the second byte is capped at 0x8f, which keeps the code point at or below U+10FFFF.
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  // Lone continuation bytes (0x80 to 0xbf) and 0xf5 to 0xff start no valid sequence.
  return 0;
}

// A JSON string safe to embed in a page: <, > and & escaped, U+2028 and U+2029
// escaped, bytes that are not UTF-8 replaced by U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escape in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // Every byte from 0x80 up also stops the run, so multi-byte text is checked sequence by
      // sequence below.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the last byte with 0xfe matches both,
        // and the low bit picks which.
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendUnicodeEscape(out, c); break;  // other control bytes, <, >, &
    }
    ++i;
  }
  out.push_back('"');
}

template <class T>
void appendNumber(std::string& out, T v) {
  // 32 bytes hold any int64, any uint64 and the shortest form of any double; the result code of
  // to_chars is not checked.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Every number of a decoded payload becomes a double; false when one lies
// beyond the double range (the parser gives those as infinities).
bool normalizeNumbers(boost::json::value& v) {
  switch (v.kind()) {
    // Integers above 2^53 lose precision here, e.g. 9007199254740993 becomes 9007199254740992.
    case boost::json::kind::int64: v = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: v = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (auto& e : v.get_array()) {
        if (!normalizeNumbers(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (auto& m : v.get_object()) {
        if (!normalizeNumbers(m.value())) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

// Writes compact JSON with no whitespace. It recurses into arrays and objects, and members appear
// in the object's iteration order. Strings and keys both go through appendString, so the output
// keeps the page-safe escaping.
void AppendJson(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); break;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: appendNumber(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendNumber(out, v.get_uint64()); break;
    case boost::json::kind::double_:
      // JSON has no infinities or NaN.
      if (std::isfinite(v.get_double())) {
        appendNumber(out, v.get_double());
      } else {
        // Infinite and NaN doubles come out as null.
        out.append("null");
      }
      break;
    case boost::json::kind::string: appendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, m.key());
        out.push_back(':');
        AppendJson(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Builds the frame text once in a shared string: prefix, then name, then ": " and the JSON when a
// payload is given. For example prefix "p:", name "tick" and payload {"n":1} give p:tick: {"n":1}.
Frame MakeFrame(std::string_view storedPrefix, std::string_view name, const boost::json::value* payload) {
  auto text = std::make_shared<std::string>();
  // Only a size guess: 2 covers ": " and 32 is a rough allowance for the payload; a longer text
  // makes the string grow.
  text->reserve(storedPrefix.size() + name.size() + (payload ? 2 + 32 : 0));
  text->append(storedPrefix).append(name);
  if (payload) {
    text->append(": ");
    AppendJson(*text, *payload);
  }
  return text;
}

// Gives the Type string of a Message; every numeric kind maps to "number".
std::string_view typeOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "nil";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    default: return "number";
  }
}

// Returns an empty string on success and an error text otherwise. Nesting deeper than 1000 levels
// is a parse error. When a number is out of range, out is reset to null.
std::string decodePayload(std::string_view text, boost::json::value& out) {
  boost::json::parse_options opts;
  opts.max_depth = 1000;
  boost::json::error_code ec;
  out = boost::json::parse(text, ec, {}, opts);
  if (ec) return ec.message();
  if (!normalizeNumbers(out)) {
    out = nullptr;
    return "number out of range";
  }
  return {};
}

ClientImpl::ClientImpl(std::int64_t id, std::string storedPrefix, std::shared_ptr<Conn> conn)
    : id_(id), eventPrefix_(std::move(storedPrefix)), conn_(std::move(conn)) {}

ClientImpl::~ClientImpl() = default;

void ClientImpl::send(const Frame& frame) {
  if (!conn_) return;
  // One pending write. send blocks the caller until Done drops the count to zero or the bound
  // passes; for example a 5 s write bound waits at most 11 s. Neither outcome is reported back.
  auto wait = std::make_shared<WriteWait>(1);
  conn_->Send(frame, WriteTicket(wait));
  // The network side reports within its write bound; the wait's own bound only
  // guards against a network thread that is gone.
  wait->Wait(conn_->WriteBound() * 2 + std::chrono::seconds(1));
}

void ClientImpl::Emit(std::string_view name) { send(MakeFrame(eventPrefix_, name, nullptr)); }

void ClientImpl::Emit(std::string_view name, const boost::json::value& payload) {
  send(MakeFrame(eventPrefix_, name, &payload));
}

// A second On with the same name replaces the first handler; handlers are held by shared_ptr so
// emit can keep one alive while it runs.
void ClientImpl::On(std::string name, messageCallback callback) {
  events_.insert_or_assign(std::move(name), std::make_shared<messageCallback>(std::move(callback)));
}

void ClientImpl::Once(std::string name, messageCallback callback) {
  // Drops any handler already under this name before the one-shot wrapper is installed.
  Off(name);
  std::string key = name;
  // The wrapper removes its entry before the callback runs, so a handler that
  // the callback registers under the same name stays in place.
  On(std::move(name), [this, key = std::move(key), callback = std::move(callback)](const Message* m) {
    Off(key);
    callback(m);
  });
}

void ClientImpl::Off(std::string_view name) {
  if (auto it = events_.find(name); it != events_.end()) events_.erase(it);
}

void ClientImpl::emit(std::string_view name, const Message* message) {
  // An event with no registered handler is dropped silently.
  const auto it = events_.find(name);
  if (it == events_.end()) return;
  const std::shared_ptr<messageCallback> callback = it->second;  // survives Off/On inside the call
  (*callback)(message);
}

// Reads text messages until close_ is set or a read fails. Text without the prefix goes to the
// "message" handler as a string. Prefixed text is split at the first ": " into name and JSON
// payload. For example with prefix "p:", the text p:move: [1,2] runs the "move" handler with Type
// "array" and Data [1.0,2.0].
void ClientImpl::Serve() {
  if (!conn_) return;
  while (!close_.load()) {
    const Conn::Inbound in = conn_->Read();
    if (!in.ok) return;
    if (!in.text) {
      qlog::Print("Unsupport messageType");
      continue;
    }
    std::string_view text = in.data;
    if (!text.starts_with(eventPrefix_)) {
      const Message message{"string", boost::json::string(text)};
      emit("message", &message);
      continue;
    }
    text.remove_prefix(eventPrefix_.size());
    // Only the first ": " separates, so a payload may contain ": " but an event name cannot.
    const auto sep = text.find(": ");
    if (sep == std::string_view::npos) {
      emit(text, nullptr);
      continue;
    }
    boost::json::value data;
    if (const std::string err = decodePayload(text.substr(sep + 2), data); !err.empty()) {
      qlog::Print("parse:", err);
      // A payload that fails to decode ends the whole read loop, not just this one message.
      return;
    }
    const Message message{std::string(typeOf(data)), std::move(data)};
    emit(text.substr(0, sep), &message);
  }
}

// Closes the network side and empties the handler table; it does not set close_.
void ClientImpl::End() {
  if (conn_) conn_->Close();
  events_.clear();
}

void WriteWait::Done() {
  const std::lock_guard lock(mu_);
  // Decrements only while the count is positive, so extra Done calls change nothing; waiters are
  // woken only when the count reaches zero.
  if (pending_ > 0 && --pending_ == 0) cv_.notify_all();
}

void WriteWait::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // Returns either when the count reaches zero or when the bound elapses, and the caller cannot
  // tell which happened.
  cv_.wait_for(lock, bound, [this] { return pending_ == 0; });
}

}  // namespace ws
