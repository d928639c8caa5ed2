/*
 * Checks errreport::Init on DSN strings. Init returns an empty string when the client starts, or a
 * fixed "invalid DSN: ..." text naming the part that failed. The rejected cases each break a
 * single part: the URL form, scheme, public key, host, port or project ID.
 */
#include "errreport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings.h"

namespace {

// The DSN built into settings must pass the same checks as the table below.
TEST(ErrReportTest, TheBuiltInDsnStarts) { EXPECT_EQ(errreport::Init(settings::kSentryDSN), ""); }

TEST(ErrReportTest, DsnForms) {
  // Thirty-two hexadecimal digits in mixed case are accepted. Sixteen digits, thirty-three digits,
  // or a 'g' among them each give kBadKey.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  const std::string kBadKey = "invalid DSN: the public key is not 32 hexadecimal digits";
  const std::string kBadProject = "invalid DSN: the project ID is not a number";
  struct Case {
    std::string dsn;
    std::string err;  // empty: the client starts
  };
  // Accepted forms include a secret after the key, a port, path segments before the project ID,
  // and IPv4 or bracketed IPv6 hosts. The project ID must be the last path segment, so a trailing
  // slash counts as no project ID and "-42" is not a number.
  const std::vector<Case> cases = {
      {"https://" + key + "@errors.example.com/42", ""},
      {"http://" + key + "@errors.example.com/42", ""},
      {"https://" + key + "@errors.example.com:9000/base/path/42", ""},
      {"https://" + key + ":secret@10.0.0.1/7", ""},
      {"https://" + key + "@[::1]/7", ""},
      {"", "invalid DSN: not an absolute URL"},
      {"not a url", "invalid DSN: not an absolute URL"},
      {"errors.example.com/42", "invalid DSN: not an absolute URL"},
      {"ftp://" + key + "@errors.example.com/42", "invalid DSN: unsupported scheme"},
      {"https://errors.example.com/42", "invalid DSN: no public key"},
      {"https://@errors.example.com/42", "invalid DSN: no public key"},
      {"https://0123456789abcdef@errors.example.com/42", kBadKey},
      {"https://" + key + "0@errors.example.com/42", kBadKey},
      {"https://0123456789abcdef0123456789abcdeg@errors.example.com/42", kBadKey},
      {"https://" + key + "@/42", "invalid DSN: no host"},
      {"https://" + key + "@errors.example.com:/42", "invalid DSN: invalid port"},
      {"https://" + key + "@errors.example.com:99999999999/42", "invalid DSN: invalid port"},
      {"https://" + key + "@errors.example.com", "invalid DSN: no project ID"},
      {"https://" + key + "@errors.example.com/", "invalid DSN: no project ID"},
      {"https://" + key + "@errors.example.com/42/", "invalid DSN: no project ID"},
      {"https://" + key + "@errors.example.com/project", kBadProject},
      {"https://" + key + "@errors.example.com/-42", kBadProject},
  };
  for (const auto& c : cases) EXPECT_EQ(errreport::Init(c.dsn), c.err) << c.dsn;
}

}  // namespace
