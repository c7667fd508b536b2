#pragma once
// Network addresses as text: host:port pairs, the authority of a URL or a
// Host header, loopback addresses and the names a TLS server may have. The
// server, its outbound client and varnhold-relay all read and write them
// here, so that every edge accepts and prints the same forms.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold {

// A host and a port as given: a name or an address (IPv6 without brackets)
// and the port's decimal digits.
struct Endpoint {
  std::string host;
  std::string port;

  // "host:port", with brackets around an IPv6 address.
  std::string authority() const;
};

// An authority split into its parts, pointing into the text it came from.
struct Authority {
  std::string_view host;  // without the brackets of an IPv6 literal; never empty
  std::string_view port;  // decimal digits; empty when no port was given
  bool bracketed = false;
};

// "host[:port]" or "[v6][:port]": a host that is not empty and, after a
// colon, a port of one or more decimal digits (any number of them; the caller
// decides what range it takes). None when malformed ("host:", "[v6]x",
// "a:b:c", "[::1").
std::optional<Authority> split_authority(std::string_view text);

// A port number of 1 to 5 decimal digits (leading zeros allowed) up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// "host:port" or "[v6]:port"; the port must be given (0 to 65535, 1 to 5 digits).
std::optional<Endpoint> parse_host_port(std::string_view text);

// "host[:port]" or "[v6][:port]" (ports as above), `default_port` when none is given.
std::optional<Endpoint> parse_authority(std::string_view text, std::string_view default_port);

// A web origin as browsers send it in the Origin header: the scheme, the host
// (lower case, without the brackets of an IPv6 literal) and the port, the
// scheme's default (80, 443) when none is given.
struct Origin {
  bool https = false;
  std::string host;
  bool bracketed = false;
  std::uint16_t port = 0;

  bool operator==(const Origin&) const = default;
};

// "http://host[:port]" or "https://host[:port]", nothing after the authority;
// none for anything else ("null", other schemes, a path).
std::optional<Origin> parse_origin(std::string_view text);

// The authority of a URL: what follows "scheme://" (the whole text when it has
// no scheme) up to the first '/', '?' or '#'.
std::string_view url_authority(std::string_view url);

// The host of a URL as it is shown in messages: an IPv6 literal keeps its
// brackets ("https://[::1]:443/x" → "[::1]").
std::string url_host(std::string_view url);

// The address of "localhost" (127.0.0.1) or of a loopback address literal
// (Asio's is_loopback: 127.0.0.0/8 and ::1, not an IPv4-mapped one); none for
// anything else, names other than "localhost" included.
std::optional<boost::asio::ip::address> loopback_address(std::string_view host);

// "127.0.0.1:8080", "[::1]:8080".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// Whether `host` can name a TLS server: an IP address literal, or a DNS name
// of letters, digits, hyphens and underscores in labels of 1 to 63 bytes that
// neither start nor end with a hyphen, at most 253 bytes in all (one trailing
// dot allowed).
bool is_valid_server_name(std::string_view host);

}  // namespace varnhold
