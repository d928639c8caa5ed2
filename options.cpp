// The command-line options: boolean options with help texts, given as -name,
// --name, -name=value or --name=value.
#include "options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <re2/re2.h>

namespace options {

namespace {

struct Declared {
  std::string_view name;
  std::string_view help;
  bool Options::*field;
};

// In order of registration.
constexpr std::array<Declared, 5> kDeclared{{
    {"install", "Install cert", &Options::install},
    {"verify", "Verify cert", &Options::verify},
    {"uninstall", "Uninstall cert", &Options::uninstall},
    {"force", "Force install cert", &Options::force},
    {"dev", "Foe developing", &Options::dev},
}};

const Declared* find(std::string_view name) {
  for (const auto& d : kDeclared) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

// Decodes one UTF-8 sequence at the start of s. Gives the code point and its
// length, or a length of 0 when the bytes are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
};

Rune decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const char32_t cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {};
    return {cp, 4};
  }
  return {};
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The text in double quotes. Printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stand as they are; the rest is
// escaped: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other code points.
std::string quote(std::string_view s) {
  const RE2 printable(R"([\p{L}\p{M}\p{N}\p{P}\p{S} ])");
  std::string out = "\"";
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, r.len);
    s.remove_prefix(r.len);
    switch (r.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r.cp < 0x20 || r.cp == 0x7F) {
      out += "\\x";
      appendHex(out, r.cp, 2);
    } else if (RE2::FullMatch(bytes, printable)) {
      out += bytes;
    } else if (r.cp < 0x10000) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
  }
  out += '"';
  return out;
}

std::string usage(std::string_view program) {
  std::array<const Declared*, kDeclared.size()> byName{};
  std::transform(kDeclared.begin(), kDeclared.end(), byName.begin(), [](const Declared& d) { return &d; });
  std::sort(byName.begin(), byName.end(), [](const Declared* a, const Declared* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Declared* d : byName) {
    out += "  -";
    out += d->name;
    out += "\n    \t";
    out += d->help;
    out += '\n';
  }
  return out;
}

ParseResult failure(std::string_view program, std::string message) {
  ParseResult r;
  r.ok = false;
  r.output = std::move(message);
  r.output += '\n';
  r.output += usage(program);
  return r;
}

}  // namespace

ParseResult Parse(std::string_view program, const std::vector<std::string>& args) {
  ParseResult r;
  for (const std::string& arg : args) {
    const std::string_view s = arg;
    if (s.size() < 2 || s[0] != '-') break;  // a plain word or "-" alone ends the options
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + arg);
    }

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Declared* d = find(name);
    if (d == nullptr) {
      if (name == "h" || name == "help") {
        ParseResult help;
        help.ok = false;
        help.output = usage(program);
        return help;
      }
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }

    bool on = true;
    if (value) {
      const auto b = parseBool(*value);
      if (!b) {
        return failure(program,
                       "invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      on = *b;
    }
    r.options.*(d->field) = on;
  }
  return r;
}

}  // namespace options
