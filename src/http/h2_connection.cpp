#include "http/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/file_body.hpp"
#include "http/h2_output.hpp"

namespace varnhold::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t kept_write_buffer = 4 * 1024;
constexpr std::uint32_t max_concurrent_streams = 100;
// The protocol's default, stated so that what a peer may send unasked is explicit.
constexpr std::uint32_t initial_window = 65535;
// The HPACK dynamic table each side may keep, also the protocol's default. A
// field the table holds costs a peer a byte or two to send again, so what a
// stream's header list costs us is counted decoded (on_header), not on the wire.
constexpr std::uint32_t header_table_size = 4096;
// How often the watchdog looks at streams while any is open.
constexpr std::chrono::milliseconds stream_check = std::chrono::milliseconds(250);
// How long a peer gets to close after our GOAWAY before we close ourselves.
constexpr std::chrono::milliseconds goaway_grace = std::chrono::seconds(1);
// Per field, as HTTP/2 counts the header list size.
constexpr std::size_t header_overhead = 32;

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Connection-specific fields have no meaning in HTTP/2 and make peers reset the stream.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionShared> shared,
               ListenerLimits::Slot slot)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        slot_(std::move(slot)),
        wake_(socket_.get_executor()),
        watchdog_timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec).address();
  }

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  asio::awaitable<void> run(beast::flat_buffer buffer);

 private:
  struct Stream {
    std::int32_t id = 0;
    Request request;
    Response response;
    std::size_t sent = 0;  // response body bytes handed to nghttp2 (or to the output)
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool headers_complete = false;
    bool dispatched = false;  // its handler has been started
    bool closed = false;
    bool over_budget = false;  // its body did not fit the listener's budget
    bool refused = false;      // reset by us before its request was complete
    std::string authority;
    std::string cookie;
    SteadyClock::time_point started = SteadyClock::now();
    SteadyClock::time_point submitted{};  // when its response was handed to nghttp2
    // Its decoded header list and body, until its handler is done.
    std::optional<ListenerLimits::Reservation> reservation;
    // A file body is read a piece ahead of what nghttp2 asks for.
    std::string piece;
    std::size_t piece_used = 0;
    bool reading = false;      // a piece is being read on the blocking pool
    bool read_failed = false;  // the file shrank: the stream is reset
  };

  bool start_session();
  bool feed(const std::uint8_t* data, std::size_t size);
  void dispatch_ready();
  void mark_ready(Stream& stream);
  void submit(Stream& stream);
  void notify() { wake_.cancel(); }
  // Drops what an unfinished stream holds; the rest of its request is ignored.
  static void refuse(Stream& stream);
  void close();
  bool handling_requests() const;
  Stream* find(std::int32_t id);

  asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> watchdog(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> self,
                                   std::shared_ptr<Stream> stream);
  void read_ahead(Stream& stream);
  asio::awaitable<void> fill_piece(std::shared_ptr<H2Connection> self,
                                   std::shared_ptr<Stream> stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                       std::size_t value_size, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t size, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user_data);
  static int send_shared_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                              std::size_t length, nghttp2_data_source* source, void* user_data);

  static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  asio::ip::tcp::socket socket_;
  asio::ip::address peer_;  // every stream's Request::peer
  std::shared_ptr<const ConnectionShared> shared_;
  ListenerLimits::Slot slot_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;
  asio::steady_timer wake_;  // the writer sleeps on it until there is something to send
  // What the writer sends next; nghttp2's output and shared bodies' frames go
  // into it in the order nghttp2 makes them.
  H2Output output_;
  asio::steady_timer watchdog_timer_;
  // Idle limit, pushed back by request frames (HEADERS, DATA) only: PINGs and
  // other connection chatter do not keep a connection without requests.
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point write_started_{};
  bool writing_ = false;
  bool closing_ = false;  // GOAWAY queued because the connection was idle
  bool closed_ = false;
  // Handlers still running, also those whose stream the peer has reset: a
  // peer that opens and resets streams at once cannot pile up work.
  std::size_t running_handlers_ = 0;
  void check_streams(SteadyClock::time_point now);
};

bool H2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_shared_data);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_max_deflate_dynamic_table_size(option, header_table_size);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const auto header_list = static_cast<std::uint32_t>(
      std::min<std::size_t>(shared_->options.max_header_bytes, UINT32_MAX));
  const std::array<nghttp2_settings_entry, 4> settings{
      {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, header_table_size},
       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
         0;
}

asio::awaitable<void> H2Connection::run(beast::flat_buffer buffer) {
  auto self = shared_from_this();
  if (!start_session()) {
    close();
    co_return;
  }
  deadline_ = SteadyClock::now() + shared_->options.idle_timeout;
  auto executor = socket_.get_executor();
  asio::co_spawn(executor, write_loop(self), [](std::exception_ptr) {});
  asio::co_spawn(executor, watchdog(self), [](std::exception_ptr) {});

  auto initial = buffer.data();
  bool ok = feed(static_cast<const std::uint8_t*>(initial.data()), initial.size());
  buffer = beast::flat_buffer();  // the connection keeps no read buffer of its own
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  while (ok && !closed_ && !ec) {
    // Waits for bytes without a buffer, then reads them into this thread's
    // buffer and hands them to nghttp2 before anything else runs here: an
    // idle connection holds no read buffer.
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                redirect_error(use_awaitable, ec));
    if (ec) break;
    thread_local std::array<std::uint8_t, read_chunk> chunk;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      continue;
    }
    if (ec) break;
    ok = feed(chunk.data(), n);
  }
  close();
}

bool H2Connection::feed(const std::uint8_t* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) return false;
  dispatch_ready();
  notify();
  return true;
}

void H2Connection::dispatch_ready() {
  // Started here, outside nghttp2's callbacks, so a handler that completes at
  // once may submit its response safely.
  std::vector<std::shared_ptr<Stream>> ready;
  ready.swap(ready_);
  auto executor = socket_.get_executor();
  for (auto& stream : ready) {
    if (stream->closed) continue;
    if (running_handlers_ >= max_concurrent_streams) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    ++running_handlers_;
    asio::co_spawn(executor, run_stream(shared_from_this(), std::move(stream)),
                   [self = shared_from_this()](std::exception_ptr) { --self->running_handlers_; });
  }
}

void H2Connection::mark_ready(Stream& stream) {
  if (stream.dispatched) return;
  auto it = streams_.find(stream.id);
  if (it == streams_.end()) return;
  stream.dispatched = true;
  ready_.push_back(it->second);
}

asio::awaitable<void> H2Connection::run_stream(std::shared_ptr<H2Connection> self,
                                               std::shared_ptr<Stream> stream) {
  Message& message = stream->request.message;
  if (!stream->authority.empty()) message.set(bhttp::field::host, stream->authority);
  if (!stream->cookie.empty()) message.set(bhttp::field::cookie, stream->cookie);

  Response response;
  if (stream->headers_too_large) {
    response =
        connection_response(bhttp::status::request_header_fields_too_large, shared_->options);
  } else if (stream->over_budget) {
    response = connection_response(bhttp::status::service_unavailable, shared_->options);
  } else {
    response = co_await call_handler(*shared_, stream->request);
  }
  // The body is no longer needed once the handler is done.
  stream->reservation.reset();
  if (self->closed_ || stream->closed) co_return;
  stream->response = std::move(response);
  stream->submitted = SteadyClock::now();
  submit(*stream);
  if (stream->over_budget && !closing_) {
    // Answered, then the connection ends: the client was sending more than
    // the server can hold.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR, nullptr, 0);
    closing_ = true;
    deadline_ = SteadyClock::now() + goaway_grace;
  }
  notify();
}

void H2Connection::check_streams(SteadyClock::time_point now) {
  const ServerOptions& options = shared_->options;
  std::vector<std::int32_t> expired;
  for (const auto& [id, stream] : streams_) {
    if (stream->refused) continue;  // its reset is on the way
    // Headers or the whole request still arriving after their time, or an
    // answer the peer's flow control has held back for the idle limit.
    const bool slow_headers =
        !stream->headers_complete && now - stream->started >= options.header_timeout;
    const bool slow_request =
        !stream->dispatched && now - stream->started >= options.request_timeout;
    const bool stalled_answer = stream->submitted != SteadyClock::time_point{} &&
                                now - stream->submitted >= options.idle_timeout;
    if (slow_headers || slow_request || stalled_answer) expired.push_back(id);
  }
  for (std::int32_t id : expired) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (auto* stream = find(id); stream != nullptr && !stream->dispatched) refuse(*stream);
  }
  if (!expired.empty()) notify();
}

void H2Connection::submit(Stream& stream) {
  Response& response = stream.response;
  const bool head = stream.request.message.method() == bhttp::verb::head;
  response.erase(bhttp::field::transfer_encoding);
  frame_response(response, head);

  // nghttp2 copies names and values while submitting; the lower-cased names
  // share one buffer, reserved up front so that the views into it stay put.
  std::size_t name_bytes = 0;
  std::size_t count = 0;
  for (const auto& field : response) {
    name_bytes += field.name_string().size();
    ++count;
  }
  std::string names;
  names.reserve(name_bytes);
  const std::string status = std::to_string(response.result_int());
  std::vector<nghttp2_nv> headers;
  headers.reserve(count + 1);
  headers.push_back(make_nv(":status", status));
  for (const auto& field : response) {
    const std::size_t start = names.size();
    for (char c : field.name_string()) {
      names.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const std::string_view name = std::string_view(names).substr(start);
    if (connection_specific(name)) {
      names.resize(start);
      continue;
    }
    headers.push_back(make_nv(name, field.value()));
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_response_body;
  const bool has_body =
      !head && (response.file ? response.file->size() > 0 : !response.body_bytes().empty());
  int rv = nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                   has_body ? &provider : nullptr);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  boost::system::error_code ec;
  while (!self->closed_) {
    // The last write has completed: what it referenced may go.
    output_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      // Frames of shared bodies reach the output through send_shared_data
      // inside this call; 0 also when they filled it.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        co_return;
      }
      if (n == 0) break;
      // Copied at once: the pointer is valid only until the next call.
      output_.append(view(data, static_cast<std::size_t>(n)));
      if (output_.full()) break;
    }
    if (!output_.empty()) {
      writing_ = true;
      write_started_ = SteadyClock::now();
      co_await asio::async_write(socket_, output_.buffers(), redirect_error(use_awaitable, ec));
      writing_ = false;
      if (ec) {
        close();
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      close();  // GOAWAY exchanged and every stream finished
      co_return;
    }
    // Waiting, the connection keeps only a small write buffer: a file or a
    // burst of answers grew it to the write batch.
    output_.shrink(kept_write_buffer);
    wake_.expires_at(SteadyClock::time_point::max());
    co_await wake_.async_wait(redirect_error(use_awaitable, ec));
  }
}

bool H2Connection::handling_requests() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->dispatched; });
}

asio::awaitable<void> H2Connection::watchdog(std::shared_ptr<H2Connection> self) {
  const auto idle_timeout = shared_->options.idle_timeout;
  boost::system::error_code ec;
  while (!self->closed_) {
    watchdog_timer_.expires_at(
        streams_.empty() ? deadline_ : std::min(deadline_, SteadyClock::now() + stream_check));
    co_await watchdog_timer_.async_wait(redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    const auto now = SteadyClock::now();
    check_streams(now);
    if (writing_ && now - write_started_ >= idle_timeout) {
      close();  // the peer stopped reading
      co_return;
    }
    if (now < deadline_) continue;
    if (closing_) {
      close();  // the peer did not finish after our GOAWAY
      co_return;
    }
    if (handling_requests() || writing_) {
      deadline_ = now + idle_timeout;
      continue;
    }
    // Idle: announce the end; the writer closes once the GOAWAY is out.
    closing_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    notify();
    deadline_ = now + std::min(idle_timeout, goaway_grace);
  }
}

void H2Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  wake_.cancel();
  watchdog_timer_.cancel();
}

H2Connection::Stream* H2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Connection::refuse(Stream& stream) {
  stream.refused = true;
  stream.reservation.reset();
  // A fresh request gives back the arena that the fields filled.
  Request emptied;
  emptied.protocol = stream.request.protocol;
  emptied.peer = stream.request.peer;
  emptied.client = stream.request.client;
  stream.request = std::move(emptied);
}

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.protocol = Protocol::http2;
    stream->request.message.version(20);
    H2Connection& self = self_of(user_data);
    stream->request.peer = self.peer_;
    stream->request.client = self.peer_;
    stream->reservation.emplace(self.slot_.reservation());
    if (!stream->reservation->grow(h2_stream_floor_bytes)) {
      // This connection, its address or the server holds all the open streams
      // it may: the client may try again later.
      count_refusal(*self.shared_, RefusalCause::header_budget);
      self.refuse(*stream);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    }
    // The watchdog sleeps until the idle limit while no stream is open; it
    // now has a request's deadline to watch.
    if (self.streams_.empty()) self.watchdog_timer_.cancel();
    self.streams_[stream->id] = std::move(stream);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                            const std::uint8_t* name_data, std::size_t name_size,
                            const std::uint8_t* value_data, std::size_t value_size, std::uint8_t,
                            void* user_data) {
  // Trailers and anything but a request's header block are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Connection& self = self_of(user_data);
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr || stream->headers_too_large || stream->refused) return 0;
  const std::size_t field_bytes = name_size + value_size + header_overhead;
  stream->header_bytes += field_bytes;
  if (stream->header_bytes > self.shared_->options.max_header_bytes) {
    stream->headers_too_large = true;  // answered with 431 once the header block ends
    count_refusal(*self.shared_, RefusalCause::header_budget);
    return 0;
  }
  if (!stream->reservation->grow(field_bytes)) {
    // This connection, its address or the server already holds all the
    // unfinished requests it may.
    count_refusal(*self.shared_, RefusalCause::header_budget);
    refuse(*stream);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  const std::string_view name = view(name_data, name_size);
  const std::string_view value = view(value_data, value_size);
  try {
    Message& message = stream->request.message;
    if (name == ":method") {
      message.method_string(value);
    } else if (name == ":path") {
      message.target(value);
    } else if (name == ":authority") {
      stream->authority.assign(value);
    } else if (name.starts_with(':')) {
      // :scheme and :protocol carry nothing the handlers use.
    } else if (name == "cookie") {
      // HTTP/2 may split the cookie header; handlers expect it whole.
      if (!stream->cookie.empty()) stream->cookie += "; ";
      stream->cookie += value;
    } else {
      message.insert(name, value);
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Connection& self = self_of(user_data);
  // Requests in progress keep the connection; nothing else does.
  self.deadline_ = SteadyClock::now() + self.shared_->options.idle_timeout;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr || stream->refused) return 0;
  const bool first_headers = frame->hd.type == NGHTTP2_HEADERS && !stream->headers_complete;
  if (frame->hd.type == NGHTTP2_HEADERS) stream->headers_complete = true;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  try {
    if (first_headers && !stream->over_budget && stream->reservation) {
      Request& request = stream->request;
      request.client =
          self.shared_->limits->request_client(request.peer, last_forwarded_for(request.message));
      // Behind the trusted proxy, what the stream holds and will take is the
      // forwarded client's.
      if (!stream->reservation->charge_to_client(request.client)) {
        count_refusal(*self.shared_, RefusalCause::body_budget);
        stream->over_budget = true;
        stream->reservation->release();
        self.mark_ready(*stream);
        return 0;
      }
    }
    if (end_stream || (frame->hd.type == NGHTTP2_HEADERS && stream->headers_too_large)) {
      self.mark_ready(*stream);
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t size, void* user_data) {
  H2Connection& self = self_of(user_data);
  Stream* stream = self.find(stream_id);
  // The rest of an answered or refused request.
  if (stream == nullptr || stream->dispatched || stream->refused) return 0;
  try {
    if (stream->over_budget) return 0;
    std::string& body = stream->request.message.body();
    if (body.size() + size > self.shared_->options.body_limit) {
      // Never buffer past the limit: answer now, drop what still comes.
      std::string().swap(body);
      stream->reservation->release();
      stream->request.body_error = BodyError::too_large;
      stream->request.body_error_detail = std::string(body_too_large_detail);
      self.mark_ready(*stream);
      return 0;
    }
    // Charged as the bytes arrive: a declared length or a stream left open
    // takes nothing from other clients.
    if (!stream->reservation->grow(size)) {
      count_refusal(*self.shared_, RefusalCause::body_budget);
      stream->over_budget = true;
      stream->reservation->release();
      std::string().swap(body);
      self.mark_ready(*stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), size);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  const bool ends_response =
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // Answered before the request finished (oversized body or headers): stop the
  // rest of the upload; the response itself is complete.
  if (ends_response && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                  void* user_data) {
  H2Connection& self = self_of(user_data);
  auto it = self.streams_.find(stream_id);
  if (it != self.streams_.end()) {
    it->second->closed = true;
    self.streams_.erase(it);
  }
  return 0;
}

void H2Connection::read_ahead(Stream& stream) {
  auto it = streams_.find(stream.id);
  if (it == streams_.end() || stream.reading) return;
  stream.reading = true;
  asio::co_spawn(socket_.get_executor(), fill_piece(shared_from_this(), it->second),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> H2Connection::fill_piece(std::shared_ptr<H2Connection> self,
                                               std::shared_ptr<Stream> stream) {
  std::shared_ptr<const FileBody> file = stream->response.file;
  // Started only once the buffered piece is used up, so it follows it.
  const std::uint64_t from = stream->sent;
  std::optional<std::string> piece = co_await read_piece(file, from);
  stream->reading = false;
  if (self->closed_ || stream->closed) co_return;
  if (!piece || piece->empty()) {
    stream->read_failed = true;
  } else {
    stream->piece = std::move(*piece);
    stream->piece_used = 0;
  }
  nghttp2_session_resume_data(session_, stream->id);
  notify();
}

ssize_t H2Connection::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                         std::size_t length, std::uint32_t* data_flags,
                                         nghttp2_data_source* source, void* user_data) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  if (const auto& file = stream.response.file) {
    if (stream.read_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream.piece_used == stream.piece.size()) {
      // Nothing buffered: resumed once the next piece has been read.
      self_of(user_data).read_ahead(stream);
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, stream.piece.size() - stream.piece_used);
    std::memcpy(buf, stream.piece.data() + stream.piece_used, n);
    stream.piece_used += n;
    stream.sent += n;
    if (stream.sent == file->size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (stream.piece_used == stream.piece.size()) {
      self_of(user_data).read_ahead(stream);  // the next piece, while this one goes out
    }
    return static_cast<ssize_t>(n);
  }
  if (const SharedBytes& shared = stream.response.shared_body) {
    // Not copied: send_shared_data puts the frame around these bytes in the
    // output, and counts them sent.
    const std::size_t n = std::min(length, shared.bytes.size() - stream.sent);
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.sent + n == shared.bytes.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  const std::string& body = stream.response.body();
  const std::size_t n = std::min(length, body.size() - stream.sent);
  std::memcpy(buf, body.data() + stream.sent, n);
  stream.sent += n;
  if (stream.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Connection::send_shared_data(nghttp2_session*, nghttp2_frame* frame,
                                   const std::uint8_t* framehd, std::size_t length,
                                   nghttp2_data_source* source, void* user_data) {
  constexpr std::size_t frame_header_size = 9;
  auto& stream = *static_cast<Stream*>(source->ptr);
  const SharedBytes& shared = stream.response.shared_body;
  H2Output& output = self_of(user_data).output_;
  try {
    output.append(view(framehd, frame_header_size));
    // Padding is never asked for, but a frame that has it is framed right.
    const std::size_t padding = frame->data.padlen;
    if (padding > 0) output.append(std::string(1, static_cast<char>(padding - 1)));
    output.append_shared(shared.owner, shared.bytes.substr(stream.sent, length));
    if (padding > 1) output.append(std::string(padding - 1, '\0'));
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  stream.sent += length;
  // A full output is written before nghttp2 makes more frames.
  return output.full() ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, beast::flat_buffer buffer,
                                  std::shared_ptr<const ConnectionShared> shared,
                                  ListenerLimits::Slot slot) {
  auto connection =
      std::make_shared<H2Connection>(std::move(socket), std::move(shared), std::move(slot));
  co_await connection->run(std::move(buffer));
}

}  // namespace varnhold::http
