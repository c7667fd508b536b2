/*
 * Splits, checks and prints host and port text. split_authority does the splitting for origins and
 * host:port pairs alike and asks only that a port be digits; parse_port then applies the range.
 * The URL helpers cut text without validating it, while loopback_address and is_valid_server_name
 * judge a lone host. No name is looked up on the network.
 */
#include "core/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace varnhold {

namespace {

bool all_digits(std::string_view text) {
  // True for an empty text, so both callers rule that out first.
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Endpoint::authority() const {
  // split_authority lets a colon into a host only from inside brackets, so a colon here means the
  // brackets must be put back.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<Authority> split_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    // Without a colon this takes the whole text. For "a:b:c" the host is "a" and the rest ":b:c",
    // which the digit check below refuses.
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  if (rest.empty()) return out;
  // "host:" has an empty port, which no client sends.
  if (!rest.starts_with(':') || rest.size() == 1 || !all_digits(rest.substr(1))) {
    return std::nullopt;
  }
  out.port = rest.substr(1);
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Origin> parse_origin(std::string_view text) {
  Origin origin;
  if (text.starts_with("https://")) {
    origin.https = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // An origin is a scheme and an authority, nothing more.
  if (text.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  const auto parts = split_authority(text);
  if (!parts) return std::nullopt;
  if (parts->port.empty()) {
    origin.port = origin.https ? 443 : 80;
  } else if (auto port = parse_port(parts->port)) {
    origin.port = *port;
  } else {
    return std::nullopt;
  }
  origin.host = text::ascii_lower(parts->host);
  origin.bracketed = parts->bracketed;
  return origin;
}

std::optional<Endpoint> parse_authority(std::string_view text, std::string_view default_port) {
  const auto parts = split_authority(text);
  if (!parts) return std::nullopt;
  if (parts->port.empty()) return Endpoint{std::string(parts->host), std::string(default_port)};
  // Only the range is checked; the digits are kept as written, so "0080" stays "0080".
  if (!parse_port(parts->port)) return std::nullopt;
  return Endpoint{std::string(parts->host), std::string(parts->port)};
}

std::optional<Endpoint> parse_host_port(std::string_view text) {
  const auto parts = split_authority(text);
  if (!parts || parts->port.empty()) return std::nullopt;
  return parse_authority(text, {});
}

std::string_view url_authority(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return url.substr(0, url.find_first_of("/?#"));
}

std::string url_host(std::string_view url) {
  const std::string_view authority = url_authority(url);
  // Shown in messages, so a malformed authority still shows what it has.
  if (authority.starts_with('[')) return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<boost::asio::ip::address> loopback_address(std::string_view host) {
  if (host == "localhost") return boost::asio::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  return Endpoint{endpoint.address().to_string(), std::to_string(endpoint.port())}.authority();
}

bool is_valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  // One dot is dropped, no more: "a.." becomes "a.", whose empty last label is refused in the
  // loop.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the last character, so the final label is closed by the same checks as one
  // that ends at a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      // `label` is at least 1 here, which keeps both indexes inside the name. For "ab-.c" at i = 3
      // the label is 3 long, so host[0] and host[2] are tested and the hyphen is found.
      if (host[i - label] == '-' || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
    ++label;
  }
  return true;
}

}  // namespace varnhold
