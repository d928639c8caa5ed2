// The error-reporting client: checks the DSN and keeps nothing.
#include "errreport.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace errreport {

namespace {

// True only for non-empty text whose every byte passes pred. Each byte is widened as unsigned
// char, as the ctype functions require.
bool allOf(std::string_view s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string Init(std::string_view dsn) {
  const auto parsed = boost::urls::parse_absolute_uri(dsn);
  if (!parsed) return "invalid DSN: not an absolute URL";
  const boost::urls::url_view& u = *parsed;

  if (u.scheme() != "https" && u.scheme() != "http") return "invalid DSN: unsupported scheme";
  if (!u.has_userinfo() || u.encoded_user().empty()) return "invalid DSN: no public key";
  const std::string_view key = u.encoded_user();
  // The key is checked in its encoded form, so a percent-encoded character fails the hexadecimal
  // test.
  if (key.size() != 32 || !allOf(key, ::isxdigit)) return "invalid DSN: the public key is not 32 hexadecimal digits";
  if (u.encoded_host().empty()) return "invalid DSN: no host";
  if (u.has_port() && (!allOf(u.port(), ::isdigit) || u.port_number() == 0)) return "invalid DSN: invalid port";

  std::string_view path = u.encoded_path();
  const size_t slash = path.rfind('/');
  // The project ID is the text after the last slash: "/api/42" gives "42", while "/42/" or an
  // empty path gives an empty ID, which is rejected.
  const std::string_view project = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (project.empty()) return "invalid DSN: no project ID";
  if (!allOf(project, ::isdigit)) return "invalid DSN: the project ID is not a number";
  return {};
}

}  // namespace errreport
