/*
 * Speaks HTTP/2 frames over a plain blocking loopback socket, leaving the caller to choose type,
 * flags, stream and payload without checking that they make sense together. The constructor does
 * the opening exchange; after that, encode makes header blocks, send frames them, and read cuts
 * frames out of a buffer that poll and recv fill. The HPACK encoder's table and the receive buffer
 * last as long as the object, so header blocks must go out in the order they were encoded. Reads
 * also write, since a SETTINGS frame from the server is acknowledged before it is returned.
 */
#include "raw_h2.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varnhold::test {

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Three bytes of length, one of type, one of flags and four of stream id.
constexpr std::size_t frame_header = 9;

// Big-endian, and the caller must supply at least four bytes. Each goes through unsigned char
// first: where char is signed, 0x80 would otherwise widen to 0xffffff80 and spoil the higher
// bytes.
std::uint32_t read_u32(std::string_view bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

}  // namespace

// In a GOAWAY the code follows the four-byte last stream id, hence the offset. Other types and
// payloads too short give 0, which is also the protocol's NO_ERROR.
std::uint32_t Frame::error_code() const {
  if (type == frame::rst_stream && payload.size() >= 4) return read_u32(payload);
  if (type == frame::goaway && payload.size() >= 8)
    return read_u32(std::string_view(payload).substr(4));
  return 0;
}

RawH2::RawH2(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect");
  }
  // Small frames leave at once instead of waiting to be joined with later ones.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops reading fails a write instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The encoder's table is capped at 4096 bytes; fields that fit are sent as short references from
  // their second use on.
  if (nghttp2_hd_deflate_new(&deflater_, 4096) != 0) throw std::runtime_error("deflater");
  // The preface is not a frame, so it bypasses send and is not part of bytes_sent.
  std::string start(preface);
  if (::send(fd_, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size()) ||
      !send(frame::settings, 0, 0, {})) {
    throw std::runtime_error("preface");
  }
  // Frames that arrive ahead of the server's SETTINGS are dropped. read has already sent the
  // acknowledgement when it returns them.
  for (;;) {
    std::optional<Frame> next = read(std::chrono::seconds(5));
    if (!next) throw std::runtime_error("no SETTINGS from the server");
    if (next->type == frame::settings && (next->flags & frame::ack) == 0) {
      server_settings_ = std::move(*next);
      break;
    }
  }
}

RawH2::~RawH2() {
  close();
  if (deflater_ != nullptr) nghttp2_hd_deflate_del(deflater_);
}

// May be called again, as the destructor does after an explicit close. With the descriptor at -1,
// send fails and read hands out just the frames already buffered.
void RawH2::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Encoding updates the dynamic table, so a block that is encoded but never sent leaves the peer's
// table out of step with ours.
std::string RawH2::encode(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // nghttp2_nv has non-const pointers, but the encoder does not write through them; the fields
    // need to live only until the call below returns.
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Sized for the worst case, then cut to what the encoder really wrote.
  std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                    block.size(), nva.data(), nva.size());
  if (n < 0) throw std::runtime_error("deflate");
  block.resize(static_cast<std::size_t>(n));
  return block;
}

bool RawH2::send(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                 std::string_view payload) {
  if (fd_ < 0) return false;
  std::string out;
  out.reserve(frame_header + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length takes 24 bits, high byte first: 300 is sent as 0, 1, 44.
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit of the stream id is reserved and sent as zero.
  const auto id = static_cast<std::uint32_t>(stream) & 0x7fffffffu;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(id >> shift));
  out.append(payload);
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may take part of the frame, so the loop goes on from there. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Counted once the whole frame is written, nine header bytes included.
  sent_ += out.size();
  return true;
}

bool RawH2::ping() {
  // A PING payload must be exactly eight bytes.
  return send(frame::ping, 0, 0, std::string(8, 'p'));
}

std::optional<Frame> RawH2::read(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered frames come before the checks for end and deadline, so what the server sent before
    // closing is still delivered, one frame per call.
    if (inbox_.size() >= frame_header) {
      const std::size_t length =
          (static_cast<std::size_t>(static_cast<unsigned char>(inbox_[0])) << 16) |
          (static_cast<std::size_t>(static_cast<unsigned char>(inbox_[1])) << 8) |
          static_cast<unsigned char>(inbox_[2]);
      if (inbox_.size() >= frame_header + length) {
        Frame next;
        next.type = static_cast<std::uint8_t>(inbox_[3]);
        next.flags = static_cast<std::uint8_t>(inbox_[4]);
        next.stream =
            static_cast<std::int32_t>(read_u32(std::string_view(inbox_).substr(5)) & 0x7fffffffu);
        next.payload = inbox_.substr(frame_header, length);
        inbox_.erase(0, frame_header + length);
        if (next.type == frame::settings && (next.flags & frame::ack) == 0) {
          send(frame::settings, frame::ack, 0, {});
        }
        return next;
      }
    }
    if (fd_ < 0 || ended_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or an interrupted wait goes round again, and the deadline check above decides.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    inbox_.append(chunk, static_cast<std::size_t>(n));
  }
}

// One deadline covers all the frames: each read gets only the time left. seen runs before wanted,
// so wanted can test a counter that seen has just raised; a wanted that is never true simply
// drains the connection until the limit.
bool RawH2::read_until(const std::function<bool(const Frame&)>& wanted,
                       std::chrono::milliseconds limit,
                       const std::function<void(const Frame&)>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::optional<Frame> next = read(left);
    if (!next) return false;
    if (seen) seen(*next);
    if (wanted(*next)) return true;
  }
}

}  // namespace varnhold::test
