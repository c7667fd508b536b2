// Addresses as text, as the server, its outbound client and varnhold-relay
// read and print them: host:port, authorities with and without a port, the
// host of a URL, loopback addresses and the names a TLS server may have.
#include "core/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnhold {
namespace {

using HostPort = std::optional<std::pair<std::string, std::string>>;

// An expected value of nullopt means the text must be refused. The port is compared as text, so
// leading zeros count.
struct EndpointCase {
  std::string text;
  HostPort expected;
};

// A failed ASSERT returns from this helper only, so the caller's loop still goes on to its next
// case. The first check also guards the reads of `c.expected` below it, since both sides are then
// known to hold a value.
void expect_endpoint(const std::optional<Endpoint>& parsed, const EndpointCase& c) {
  ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
  if (parsed) {
    EXPECT_EQ(parsed->host, c.expected->first) << c.text;
    EXPECT_EQ(parsed->port, c.expected->second) << c.text;
  }
}

TEST(Endpoint, HostPortsNeedAPort) {
  // A port has one to five digits and a value up to 65535, and its text is kept: `00080` passes
  // unchanged, `000080` is too long and `65536` too large. An IPv6 host needs brackets, because in
  // `::1:80` nothing tells the port's colon from the address's own.
  const std::vector<EndpointCase> cases = {
      {"sessionserver.mojang.com:443", {{"sessionserver.mojang.com", "443"}}},
      {"127.0.0.1:25", {{"127.0.0.1", "25"}}},
      {"[::1]:0", {{"::1", "0"}}},
      {"h:65535", {{"h", "65535"}}},
      {"h:00080", {{"h", "00080"}}},
      {"127.0.0.1", std::nullopt},
      {":80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[]:80", std::nullopt},
      {"h:8a", std::nullopt},
      {"h:", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:000080", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[::1]x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const EndpointCase& c : cases) expect_endpoint(parse_host_port(c.text), c);
}

TEST(Endpoint, AuthoritiesTakeTheDefaultPort) {
  // The default of 80 fills in only for a port that is absent. `host:` announces a port and gives
  // none, so it is refused, as is an out-of-range one.
  const std::vector<EndpointCase> cases = {
      {"127.0.0.1:8080", {{"127.0.0.1", "8080"}}},
      {"host.example", {{"host.example", "80"}}},
      {"[::1]:8080", {{"::1", "8080"}}},
      {"[::1]", {{"::1", "80"}}},
      {"::1:8080", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:", std::nullopt},
      {"[]", std::nullopt},
      {"[a]b]", std::nullopt},
      {"", std::nullopt},
  };
  for (const EndpointCase& c : cases) expect_endpoint(parse_authority(c.text, "80"), c);
}

// This function splits without judging the port's range: `a:999999` passes here, though
// `parse_port` refuses such a number. An empty port in the result means that none was written,
// which is why `host:` has to fail instead of giving the same result as `host`. The brackets are
// removed from the host but remembered in `bracketed`, even around an IPv4 address.
TEST(Endpoint, SplitAuthorityKeepsAnyDigitsAndTellsBrackets) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::string port;
    bool bracketed;
  };
  const std::vector<Case> cases = {
      {"vault.example", true, "vault.example", "", false},
      {"vault.example:443", true, "vault.example", "443", false},
      {"127.0.0.1:08080", true, "127.0.0.1", "08080", false},
      {"a:999999", true, "a", "999999", false},
      {"[::1]", true, "::1", "", true},
      {"[::1]:8080", true, "::1", "8080", true},
      {"[127.0.0.1]:1", true, "127.0.0.1", "1", true},
      {"", false, "", "", false},
      {":8080", false, "", "", false},
      {"[]", false, "", "", false},
      {"[]:8080", false, "", "", false},
      {"host:", false, "", "", false},
      {"[::1]:", false, "", "", false},
      {"host:+1", false, "", "", false},
      {"a:b:c", false, "", "", false},
      {"[::1]x8080", false, "", "", false},
      {"[::1:8080", false, "", "", false},
  };
  for (const Case& c : cases) {
    const auto parts = split_authority(c.text);
    ASSERT_EQ(parts.has_value(), c.ok) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
  }
}

TEST(Endpoint, Ports) {
  // The limit of five digits applies to the text, not the number: `025580` is refused although
  // 25580 would fit, while `00080` gives 80. Signs are refused too.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", 0},
      {"80", 80},
      {"025580", std::nullopt},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"8a", std::nullopt},
      {"+80", std::nullopt},
      {"00080", 80},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port(text), expected) << text;
}

// Endpoints hold the IPv6 host without brackets, so printing has to add them back; otherwise `::1`
// with port 80 would read `::1:80`, which `parse_host_port` refuses.
TEST(Endpoint, AuthorityTextBracketsIpv6) {
  const std::vector<std::pair<Endpoint, std::string>> cases = {
      {{"::1", "80"}, "[::1]:80"},
      {{"a.b", "80"}, "a.b:80"},
      {{"127.0.0.1", "8080"}, "127.0.0.1:8080"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(endpoint.authority(), text);
  namespace ip = boost::asio::ip;
  EXPECT_EQ(format_socket_address({ip::make_address("127.0.0.1"), 8080}), "127.0.0.1:8080");
  EXPECT_EQ(format_socket_address({ip::make_address("::1"), 8080}), "[::1]:8080");
}

TEST(Endpoint, HostOfAUrl) {
  // The host ends at the port, path, query or fragment, whichever comes first, and text without a
  // scheme is accepted. Unlike the parsers above, `url_host` keeps the brackets of an IPv6
  // address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://login.live.com", "login.live.com"},
      {"https://127.0.0.1:8443", "127.0.0.1"},
      {"https://[::1]:443/path", "[::1]"},
      {"https://api.minecraftservices.com/", "api.minecraftservices.com"},
      {"https://h.example?x=1", "h.example"},
      {"https://h.example#top", "h.example"},
      {"login.live.com", "login.live.com"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
  EXPECT_EQ(url_authority("https://[::1]:443/path"), "[::1]:443");
}

TEST(Endpoint, LoopbackAddresses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.9.8.7", "127.9.8.7"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"128.0.0.1", std::nullopt},
      {"::2", std::nullopt},
      {"[::1]", std::nullopt},
      {"LOCALHOST", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, expected] : cases) {
    auto address = loopback_address(host);
    ASSERT_EQ(address.has_value(), expected.has_value()) << host;
    if (address) {
      EXPECT_EQ(address->to_string(), *expected) << host;
    }
  }
}

TEST(Endpoint, TlsServerNames) {
  const std::string label63(63, 'a');
  // A label may have 63 characters, so one more `a` makes the seventh row fail. One final dot is
  // allowed after a name but not alone, hyphens may not start or end a label, and an IPv6 address
  // must come without brackets.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sessionserver.mojang.com", true},
      {"sessionserver.mojang.com.", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"under_score.example", true},
      {label63 + ".example", true},
      {label63 + "a.example", false},
      {"", false},
      {".", false},
      {"-bad.example", false},
      {"bad-.example", false},
      {"a..b", false},
      {"with space.example", false},
      {"star*.example", false},
      {"[::1]", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(is_valid_server_name(host), valid) << host;
}

}  // namespace
}  // namespace varnhold
