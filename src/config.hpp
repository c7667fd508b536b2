#pragma once
// The listening address, read from config.toml (created with defaults when
// the file does not exist).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnhold {

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
};

// Parses the text of config.toml: both keys required, other keys ignored.
Result<Config> parse_config(std::string_view text);
// The TOML form of a configuration, one `key = value` line per key.
std::string serialize_config(const Config& config);

// Reads `path`; when it does not exist, writes the defaults there (atomically)
// and returns them. Any other read or parse error is returned.
boost::asio::awaitable<Result<Config>> load_config(std::filesystem::path path);

}  // namespace varnhold
