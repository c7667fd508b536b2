// The h2c test client: nghttp2's client session over a plain socket.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/harness.hpp"
#include "support/run_bounded.hpp"

namespace varnhold::test {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The result only points into both strings. With no flags set nghttp2 copies them at submission,
// so they need to live just until then; the casts satisfy its non-const fields.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// nghttp2 is a C library and takes plain functions, so these are static and recover the client
// from the `user_data` given at session creation. They run inside nghttp2_session_mem_recv and
// nghttp2_session_mem_send, that is, only while pump() is working.
struct H2Callbacks {
  static H2Client& client(void* user_data) { return *static_cast<H2Client*>(user_data); }

  // Null for a stream that was never stored or that send() has already removed; the callbacks then
  // ignore the event.
  static H2Client::Stream* find(H2Client& self, std::int32_t id) {
    auto it = self.streams_.find(id);
    return it == self.streams_.end() ? nullptr : it->second.get();
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Client::Stream* stream = find(client(user_data), frame->hd.stream_id);
    if (stream == nullptr) return 0;
    std::string_view key = view(name, name_size);
    std::string_view text = view(value, value_size);
    // A later HEADERS block on the same stream overwrites the status, so after an interim 103 the
    // final 200 remains. Ordinary fields of all blocks, trailers included, accumulate in one list.
    if (key == ":status") {
      stream->response.status = static_cast<unsigned>(std::stoul(std::string(text)));
    } else {
      stream->response.headers.emplace_back(std::string(key), std::string(text));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user_data) {
    H2Client::Stream* stream = find(client(user_data), id);
    if (stream != nullptr) stream->response.body.append(view(data, size));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& self = client(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_ = true;
    // The end flag sits on HEADERS when the answer has no body or ends in trailers, otherwise on
    // the last DATA frame. A reset stream never gets here, which is how send() tells a cut-off
    // answer from a full one.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      H2Client::Stream* stream = find(self, frame->hd.stream_id);
      if (stream != nullptr) stream->complete = true;
    }
    return 0;
  }

  // A stream closes once both directions have ended or it is reset. Only awaited streams lower the
  // counter, and `closed` makes each count once, so a leftover from send_without_waiting() cannot
  // end a later send() early.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                             void* user_data) {
    H2Client& self = client(user_data);
    H2Client::Stream* stream = find(self, id);
    if (stream == nullptr || stream->closed) return 0;
    stream->closed = true;
    stream->error_code = error_code;
    if (stream->awaited && self.pending_ != nullptr && *self.pending_ > 0) --*self.pending_;
    return 0;
  }

  // Hands out the next slice of the body. For 20000 bytes with 16384 offered each time, the first
  // call copies 16384 and the second 3616, setting EOF along with those last bytes so that no
  // empty DATA frame is needed to end the request.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Client::Stream*>(source->ptr);
    std::size_t n = std::min(length, stream.body.size() - stream.sent);
    std::memcpy(buf, stream.body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(std::uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_), timeout_(timeout), authority_("127.0.0.1:" + std::to_string(port)) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  socket_.set_option(asio::ip::tcp::no_delay(true));
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::on_stream_close);
  // Header blocks beyond nghttp2's 64 KiB default, to test the server's limit.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
  // The session keeps `this` as user data, so the client must stay at one address. It copies the
  // callbacks and options, which is why both are freed right after.
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::runtime_error("nghttp2_session_client_new failed");
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  boost::system::error_code ec;
  socket_.close(ec);
  // The session goes before `streams_` is destroyed, because its pending requests can still hold
  // pointers to those entries.
  nghttp2_session_del(session_);
}

std::int32_t H2Client::submit(const ClientRequest& request) {
  auto stream = std::make_unique<Stream>();
  stream->body = request.body;
  std::vector<std::string> texts = {":method",    request.method, ":scheme", "http",
                                    ":authority", authority_,     ":path",   request.target};
  for (const auto& [name, value] : request.headers) {
    texts.push_back(lower_case(name));
    texts.push_back(value);
  }
  // Built only after `texts` is complete: growing that vector would move its strings and leave the
  // name and value pointers dangling. One extra header makes ten texts and so five fields,
  // pseudo-headers first as HTTP/2 demands.
  std::vector<nghttp2_nv> headers;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    headers.push_back(make_nv(texts[i], texts[i + 1]));
  }
  nghttp2_data_provider provider{};
  // The raw pointer stays valid when the unique_ptr moves into `streams_`, since the Stream itself
  // does not move.
  provider.source.ptr = stream.get();
  provider.read_callback = &H2Callbacks::read_body;
  if (request.body_never_ends) {
    // A deferred read parks the body until the stream is resumed, which this client does not do,
    // so END_STREAM is never sent.
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                                std::uint32_t*, nghttp2_data_source*,
                                void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
  }
  // Without a provider nghttp2 puts END_STREAM on the HEADERS frame, ending the request there.
  const bool with_body = !request.body.empty() || request.body_never_ends;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                           with_body ? &provider : nullptr, nullptr);
  if (id > 0) streams_[id] = std::move(stream);
  return id;
}

// Exchanges frames until `pending` streams have closed (0: just flush what is
// queued) or the connection ends. False when the time limit passed.
bool H2Client::pump(std::size_t& pending, std::chrono::milliseconds limit) {
  // on_stream_close() lowers the caller's counter through this pointer, and the coroutine below
  // watches the same variable as `waiting`.
  pending_ = &pending;
  auto op = [](H2Client& self, std::size_t& waiting) -> asio::awaitable<bool> {
    std::array<std::uint8_t, 16384> chunk;
    boost::system::error_code ec;
    for (;;) {
      std::string out;
      // Each returned block is valid only until the next call, so all are gathered into `out` and
      // written at once. This also sends what the previous receive queued, such as SETTINGS
      // acknowledgements and window updates.
      for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self.session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto bytes = asio::buffer(out);
        co_await asio::async_write(self.socket_, bytes, redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      // Tested after the write, so a count of 0 still flushes the queue but reads nothing.
      if (waiting == 0) co_return true;
      auto space = asio::buffer(chunk);
      std::size_t n =
          co_await self.socket_.async_read_some(space, redirect_error(use_awaitable, ec));
      if (ec) break;
      if (nghttp2_session_mem_recv(self.session_, chunk.data(), n) < 0) break;
    }
    self.ended_ = true;
    co_return true;
  };
  // Running out of time closes the socket and marks the connection ended, so later calls do not
  // pump it again.
  auto result = run_bounded(io_, op(*this, pending), limit, [this] {
    boost::system::error_code ec;
    socket_.close(ec);
    ended_ = true;
  });
  // The counter belongs to the caller's stack frame and must not be reached after this call.
  pending_ = nullptr;
  return result.has_value();
}

std::vector<Result<ClientResponse>> H2Client::send(const std::vector<ClientRequest>& requests) {
  std::vector<std::int32_t> ids;
  std::size_t pending = 0;
  for (const auto& request : requests) {
    ids.push_back(submit(request));
    if (ids.back() > 0) {
      streams_[ids.back()]->awaited = true;
      ++pending;
    }
  }
  // The pump's result is not needed: each stream's own flags decide its answer below. On a
  // connection that has already ended, the new streams stay incomplete and yield errors.
  if (!ended_) pump(pending, timeout_);
  std::vector<Result<ClientResponse>> results;
  for (std::int32_t id : ids) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      results.push_back(fail("request not submitted"));
    } else if (!it->second->complete) {
      // A stream reset with CANCEL reports error code 8; one cut off by a lost connection or the
      // time limit keeps the initial 0.
      results.push_back(fail("stream ended without a complete response (error code " +
                             std::to_string(it->second->error_code) + ")"));
    } else {
      results.push_back(std::move(it->second->response));
    }
    // An open stream stays in the map, even when answered, because nghttp2 may still read its body
    // through the raw pointer.
    if (it != streams_.end() && it->second->closed) streams_.erase(it);
  }
  return results;
}

Result<ClientResponse> H2Client::send(const ClientRequest& request) {
  return std::move(send(std::vector<ClientRequest>{request}).front());
}

void H2Client::send_without_waiting(const ClientRequest& request) {
  submit(request);
  // A body larger than the flow-control window leaves only in part; the rest, and the answer, move
  // during later pumps.
  std::size_t none = 0;
  if (!ended_) pump(none, timeout_);
}

bool H2Client::wait_closed(std::chrono::milliseconds limit) {
  if (ended_) return true;
  std::size_t forever = 1;  // no awaited stream is open: pump until the connection ends
  bool in_time = pump(forever, limit);
  pending_ = nullptr;
  // The time-limit handler sets `ended_` too, so that flag alone would take our own closing for
  // the server's.
  return in_time && ended_;
}

}  // namespace varnhold::test
