#pragma once
// An h2c client that sends frames as a hostile peer would: header blocks cut
// short of END_HEADERS, streams whose body never ends, PINGs alone. Header
// blocks are compressed by nghttp2's own HPACK encoder, whose dynamic table
// lasts for the connection, so a field sent once costs a byte or two after.
// Every read is bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_deflater;

namespace varnhold::test {

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;

  // The error code of a RST_STREAM or GOAWAY frame.
  std::uint32_t error_code() const;
};

namespace frame {
inline constexpr std::uint8_t data = 0x0;
inline constexpr std::uint8_t headers = 0x1;
inline constexpr std::uint8_t rst_stream = 0x3;
inline constexpr std::uint8_t settings = 0x4;
inline constexpr std::uint8_t ping = 0x6;
inline constexpr std::uint8_t goaway = 0x7;
inline constexpr std::uint8_t continuation = 0x9;
inline constexpr std::uint8_t end_stream = 0x1;
inline constexpr std::uint8_t ack = 0x1;
inline constexpr std::uint8_t end_headers = 0x4;
}  // namespace frame

using Fields = std::vector<std::pair<std::string, std::string>>;

class RawH2 {
 public:
  // Connects to 127.0.0.1:port, sends the preface and an empty SETTINGS, and
  // waits for the server's SETTINGS (acknowledged), so that no ACK of ours
  // falls inside a header block a test leaves open. Throws when they do not come.
  explicit RawH2(std::uint16_t port);
  ~RawH2();
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  // `fields` as one HPACK header block.
  std::string encode(const Fields& fields);
  bool send(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);
  bool ping();
  // The next frame, or none when the connection ended or `limit` passed. The
  // server's SETTINGS are acknowledged on the way.
  std::optional<Frame> read(std::chrono::milliseconds limit);
  // Reads until a frame satisfies `wanted`; every frame read is given to
  // `seen` first. False when the connection ended or `limit` passed.
  bool read_until(const std::function<bool(const Frame&)>& wanted, std::chrono::milliseconds limit,
                  const std::function<void(const Frame&)>& seen = {});
  // Whether the peer has closed the connection (EOF or reset).
  bool ended() const { return ended_; }
  std::size_t bytes_sent() const { return sent_; }
  const Frame& server_settings() const { return server_settings_; }
  void close();

 private:
  int fd_ = -1;
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string inbox_;
  Frame server_settings_;
  bool ended_ = false;
  std::size_t sent_ = 0;
};

}  // namespace varnhold::test
