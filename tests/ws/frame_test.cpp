// The event text in both directions, without a network: what pages receive
// (escaping, numbers) and what inbound payloads decode to; and connection IDs.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include <boost/json.hpp>

#include "ws/internal.h"

namespace {

namespace json = boost::json;

struct OutboundCase {
  const char* what;
  std::optional<json::value> payload;
  std::string_view expected;  // after "kelvadro:ev"
};

TEST(FrameTest, OutboundText) {
  using namespace std::string_view_literals;
  const OutboundCase cases[] = {
      {"no payload", std::nullopt, ""},
      {"html characters", json::value("<a href=\"x\">&</a>"), R"(: "\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"integer", json::value(513), ": 513"},
      {"negative integer", json::value(-7), ": -7"},
      {"largest unsigned", json::value(std::numeric_limits<std::uint64_t>::max()), ": 18446744073709551615"},
      {"control bytes", json::value("\x01\x1f\b\f\n\r\t\"\\/\x7f"), R"(: "\u0001\u001f\u0008\u000c\n\r\t\"\\/)" "\x7f\""},
      {"line and paragraph separators", json::value("a\u2028b\u2029c é€😀"), ": \"a\\u2028b\\u2029c é€😀\""},
      {"stray continuation byte", json::value("\x80"), R"(: "\ufffd")"},
      {"byte that never starts UTF-8", json::value("a\xff" "b"), R"(: "a\ufffdb")"},
      {"truncated sequence", json::value("\xe2\x82x"), R"(: "\ufffd\ufffdx")"},
      {"overlong encoding", json::value("\xc0\x80"), R"(: "\ufffd\ufffd")"},
      {"surrogate", json::value("\xed\xa0\x80"), R"(: "\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", json::value("\xf4\x90\x80\x80"), R"(: "\ufffd\ufffd\ufffd\ufffd")"},
      {"nested, keys escaped too", json::parse(R"({"k<":[null,true,1.5,"x&"]})"), R"(: {"k\u003c":[null,true,1.5,"x\u0026"]})"},
      {"integral double", json::value(4660.0), ": 4660"},
      {"large double", json::value(1e21), ": 1e+21"},
      {"not a number", json::value(std::nan("")), ": null"},
  };
  for (const auto& c : cases) {
    // Passes a pointer into the optional, or null for "no payload", which yields only the prefix
    // and the name.
    const auto frame = ws::MakeFrame("kelvadro:", "ev", c.payload ? &*c.payload : nullptr);
    EXPECT_EQ(*frame, "kelvadro:ev" + std::string(c.expected)) << c.what;
  }
}

TEST(FrameTest, InboundPayloads) {
  struct Case {
    const char* text;
    std::string_view type;  // empty: refused
    const char* data;       // the decoded value, re-encoded
  };
  // Whitespace around one JSON value is accepted. Empty text, trailing content, out-of-range
  // numbers even when nested, single quotes, trailing commas and comments are all refused.
  const Case cases[] = {
      {" 42 ", "number", "42"},
      {"\t{\"a\": [1, 2.5, -3]}\n", "object", R"({"a":[1,2.5,-3]})"},
      {"null", "nil", "null"},
      {R"("x: y")", "string", R"("x: y")"},
      {"true", "boolean", "true"},
      {"[]", "array", "[]"},
      {"", "", nullptr},
      {"   ", "", nullptr},
      {"1 2", "", nullptr},
      {"{\"a\":1} x", "", nullptr},
      {"{", "", nullptr},
      {"1e400", "", nullptr},
      {"[-1e400]", "", nullptr},
      {"'a'", "", nullptr},
      {"[1,]", "", nullptr},
      {"// note\n1", "", nullptr},
  };
  for (const auto& c : cases) {
    json::value v;
    // Returns the error text, empty on success, and fills v only when decoding succeeds.
    const std::string err = ws::decodePayload(c.text, v);
    if (c.type.empty()) {
      EXPECT_FALSE(err.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(err, "") << c.text;
    EXPECT_EQ(ws::typeOf(v), c.type) << c.text;
    std::string data;
    // The decoded value is re-encoded so the comparison sees the normalized form, e.g. "[1, 2.5,
    // -3]" becomes "[1,2.5,-3]".
    ws::AppendJson(data, v);
    EXPECT_EQ(data, c.data) << c.text;
  }
  // Every number arrives as a double, integral or not, however deep.
  json::value v;
  ASSERT_EQ(ws::decodePayload(R"({"n":[7,{"m":-1}]})", v), "");
  EXPECT_TRUE(v.at("n").at(0).is_double());
  EXPECT_TRUE(v.at("n").at(1).at("m").is_double());
}

TEST(HubTest, DrawsAgainWhileAnIdIsTaken) {
  // Draws are used with the top bit cleared. 5 is taken, 0x8000000000000005 clears to 5 and is
  // taken as well, 9 is free, and ~0 clears to the largest int64.
  std::deque<std::uint64_t> draws{5, 5, 0x8000000000000005ULL, 9, ~0ULL};
  ws::Hub hub({"kelvadro", {}}, [&] {
    const auto v = draws.front();
    draws.pop_front();
    return v;
  });
  const auto a = hub.newClient(nullptr);
  const auto b = hub.newClient(nullptr);  // 5 is taken; so is 5 with the top bit set
  const auto c = hub.newClient(nullptr);
  EXPECT_EQ(a->ID(), 5);
  EXPECT_EQ(b->ID(), 9);
  EXPECT_EQ(c->ID(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(hub.liveCount(), 3u);
  hub.remove(5);
  EXPECT_EQ(hub.liveCount(), 2u);
}

TEST(HubTest, StoredPrefix) {
  // An empty name falls back to the prefix "ws-evnt:".
  EXPECT_EQ(ws::Hub({"kelvadro", {}}).eventPrefix(), "kelvadro:");
  EXPECT_EQ(ws::Hub({"", {}}).eventPrefix(), "ws-evnt:");
}

}  // namespace
