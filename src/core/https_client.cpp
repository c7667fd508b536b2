#include "core/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/encoding.hpp"
#include "core/endpoint.hpp"
#include "core/media_type.hpp"
#include "core/text.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

// The heads of one answer (informational ones included) and its trailers
// together: sign-in answers carry many cookies, but nothing near this.
constexpr std::size_t max_head_bytes = 128 * 1024;

class HttpsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "https"; }
  std::string message(int value) const override {
    switch (static_cast<HttpsErrc>(value)) {
      case HttpsErrc::transport:
        return "transport error";
      case HttpsErrc::timed_out:
        return "timed out";
      case HttpsErrc::body_too_large:
        return "response body too large";
      case HttpsErrc::invalid_request:
        return "invalid request";
      case HttpsErrc::body_unreadable:
        return "response body unreadable";
      case HttpsErrc::shut_down:
        return "HTTPS client shut down";
    }
    return "unknown HTTPS error";
  }
};

std::unexpected<Error> https_error(HttpsErrc code, std::string message) {
  return fail(std::move(message), make_error_code(code));
}

std::unexpected<Error> shut_down_error() {
  return https_error(HttpsErrc::shut_down, "HTTPS client shut down");
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return text::equals_ignoring_ascii_case(h.first, name); });
}

bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl's global state (and OpenSSL's with it), set up by the first request
// of the process rather than at start.
CURLcode curl_global() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

template <auto Free, class T>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using UrlHandle = std::unique_ptr<CURLU, Deleter<curl_url_cleanup, CURLU>>;
using CurlText = std::unique_ptr<char, Deleter<curl_free, char>>;

CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

struct Target {
  std::string url;   // as libcurl fetches it: percent-encoded, without fragment
  std::string host;  // for messages
};

// Checked with libcurl's own URL parser, so that what is checked is what is
// fetched.
Result<Target> parse_https_url(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url) return https_error(HttpsErrc::transport, "out of memory");
  // Spaces and control characters are refused here; the second reading below
  // percent-encodes what is left (bytes beyond ASCII).
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0)) {
    return https_error(HttpsErrc::invalid_request,
                       fmt::format("invalid URL: {}", curl_url_strerror(code)));
  }
  // Tokens travel in these requests: never in clear text, whatever the settings say.
  const CurlText scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || std::string_view(scheme.get()) != "https") {
    return https_error(HttpsErrc::invalid_request, "only https URLs are fetched");
  }
  // Credentials in a URL end up in logs and histories; the callers never need them.
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
    return https_error(HttpsErrc::invalid_request, "URLs with user information are refused");
  }
  if (const CurlText port = url_part(url.get(), CURLUPART_PORT);
      port && std::string_view(port.get()) == "0") {
    return https_error(HttpsErrc::invalid_request, "invalid URL: port 0");
  }
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return https_error(HttpsErrc::invalid_request, "invalid URL");
  }
  const CurlText full = url_part(url.get(), CURLUPART_URL);
  const CurlText host = url_part(url.get(), CURLUPART_HOST);
  if (!full || !host) return https_error(HttpsErrc::invalid_request, "invalid URL");
  return Target{full.get(), host.get()};
}

// The request header lines in libcurl's terms: "Name;" for an empty value
// ("Name:" would remove the header), and "Name:" to remove what libcurl would
// add by itself. An own Host replaces libcurl's, in its place (first).
Result<std::vector<std::string>> header_lines(const HeaderList& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name) || !is_header_value(value)) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("invalid header {}", is_http_token(name) ? name : "name"));
    }
    // The body is framed by the client; a second framing would let the two disagree.
    if (text::equals_ignoring_ascii_case(name, "content-length") ||
        text::equals_ignoring_ascii_case(name, "transfer-encoding")) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("header {} is set by the client itself", name));
    }
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(headers, own)) lines.push_back(std::string(own) + ":");
  }
  return lines;
}

// Proxy settings may hold a password, and libcurl quotes a setting it cannot
// read in its message: such a message names the variable instead.
std::string without_proxy_settings(std::string message) {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    for (auto at = message.find(value); at != std::string::npos; at = message.find(value)) {
      message.replace(at, std::strlen(value), fmt::format("(the {} setting)", name));
    }
  }
  return message;
}

using SlistHandle = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all, curl_slist>>;

}  // namespace

const std::error_category& https_category() {
  static const HttpsCategory category;
  return category;
}

std::error_code make_error_code(HttpsErrc e) {
  return {static_cast<int>(e), https_category()};
}

std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

using Completion = std::move_only_function<void(Result<HttpsResponse>)>;

// One request: its easy handle and everything the handle points to, from
// being set up on the caller's thread until its completion is handed back.
struct Transfer {
  enum class Overrun { none, body, head };

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  // The answer arrived or the request failed: hands the outcome back, once.
  void finish(Result<HttpsResponse> outcome) {
    if (complete) std::exchange(complete, nullptr)(std::move(outcome));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > self.cap - self.body.size()) {
      self.overrun = Overrun::body;
      return 0;  // a short count ends the transfer
    }
    self.body.append(data, length);
    return length;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > max_head_bytes - self.head_bytes) {
      self.overrun = Overrun::head;
      return 0;
    }
    self.head_bytes += length;
    // The empty line that ends a final (not informational) head: from here on
    // an answer has arrived, whatever becomes of its body.
    const std::string_view line(data, length);
    if (!self.head_done && (line == "\r\n" || line == "\n")) {
      long status = 0;
      curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
      self.head_done = status >= 200 || status == 101;
    }
    return length;
  }

  CURL* easy = nullptr;
  std::string url;
  std::string host;
  std::string request_body;
  SlistHandle headers;
  SlistHandle proxy_headers;
  std::size_t cap = default_max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};

  std::string body;
  std::size_t head_bytes = 0;
  bool head_done = false;
  Overrun overrun = Overrun::none;
  Completion complete;
};

SlistHandle to_slist(const std::vector<std::string>& lines) {
  SlistHandle list;
  for (const auto& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return nullptr;
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace

struct HttpsClient::Engine {
  explicit Engine(HttpsClientOptions o) : options(std::move(o)) {}

  Result<std::unique_ptr<Transfer>> prepare(HttpsRequest request) const;
  Result<HttpsResponse> outcome(Transfer& transfer, CURLcode code) const;

  // Hands the transfer to the thread, starting it with the first one.
  void submit(std::unique_ptr<Transfer> transfer) {
    std::unique_lock lock(mutex);
    if (!stopping && !multi) {
      multi = curl_multi_init();
      if (multi) thread = std::thread([this] { run(); });
    }
    if (stopping || !multi) {
      lock.unlock();
      if (stopping) {
        transfer->finish(shut_down_error());
      } else {
        transfer->finish(https_error(HttpsErrc::transport, "cannot set up libcurl"));
      }
      return;
    }
    queued.push_back(std::move(transfer));
    curl_multi_wakeup(multi);
  }

  // Every request in flight or queued ends with shut_down; later ones are
  // refused. The wake-up is sent under the lock, so the thread cannot have
  // freed the multi handle yet.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (multi) curl_multi_wakeup(multi);
      cancelled.notify_all();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Ends every request in flight or queued with shut_down and returns once
  // they are handed back; the client stays usable for later requests.
  void cancel_all() {
    std::unique_lock lock(mutex);
    if (stopping || !multi) return;
    const std::uint64_t wanted = ++cancels_asked;
    curl_multi_wakeup(multi);
    cancelled.wait(lock, [&] { return cancels_done >= wanted || stopping; });
  }

  void run();

  // Starts the transfer and completes the awaiting coroutine on its own
  // executor, which is kept from running out of work until then.
  struct Launch {
    std::shared_ptr<Engine> engine;

    template <class Handler>
    void operator()(Handler handler, std::unique_ptr<Transfer> transfer) const {
      auto work = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
      transfer->complete = [handler = std::move(handler),
                            work = std::move(work)](Result<HttpsResponse> result) mutable {
        asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      };
      engine->submit(std::move(transfer));
    }
  };

  const HttpsClientOptions options;

  std::mutex mutex;
  bool stopping = false;                          // guarded by mutex
  CURLM* multi = nullptr;                         // guarded by mutex while it is made or freed
  std::vector<std::unique_ptr<Transfer>> queued;  // guarded by mutex
  std::uint64_t cancels_asked = 0;                // guarded by mutex
  std::uint64_t cancels_done = 0;                 // guarded by mutex
  std::condition_variable cancelled;
  std::thread thread;
};

// The thread: adds what was submitted, lets libcurl move every transfer on,
// hands back what finished, and sleeps in curl_multi_poll until a socket, a
// libcurl timer or a wake-up needs it.
void HttpsClient::Engine::run() {
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    bool stop_now = false;
    std::uint64_t cancel_to = 0;
    {
      std::lock_guard lock(mutex);
      fresh.swap(queued);
      stop_now = stopping;
      if (cancels_asked != cancels_done) cancel_to = cancels_asked;
    }
    if (stop_now) {
      for (auto& transfer : fresh) transfer->finish(shut_down_error());
      break;
    }
    if (cancel_to) {
      for (auto& transfer : fresh) transfer->finish(shut_down_error());
      fresh.clear();
      for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(multi, easy);
        transfer->finish(shut_down_error());
      }
      active.clear();
      std::lock_guard lock(mutex);
      cancels_done = cancel_to;
      cancelled.notify_all();
    }
    for (auto& transfer : fresh) {
      if (const CURLMcode code = curl_multi_add_handle(multi, transfer->easy)) {
        transfer->finish(https_error(HttpsErrc::transport, curl_multi_strerror(code)));
        continue;
      }
      CURL* easy = transfer->easy;
      active.emplace(easy, std::move(transfer));
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto node = active.extract(easy);
      if (node.empty()) continue;
      Transfer& transfer = *node.mapped();
      // The answer is read before the handle goes back: its headers live in it.
      auto result = outcome(transfer, code);
      curl_multi_remove_handle(multi, easy);
      transfer.finish(std::move(result));
    }
    // libcurl shortens the wait to its own next timer.
    curl_multi_poll(multi, nullptr, 0, 60'000, nullptr);
  }
  for (auto& [easy, transfer] : active) {
    curl_multi_remove_handle(multi, easy);
    transfer->finish(shut_down_error());
  }
  active.clear();
  std::lock_guard lock(mutex);
  curl_multi_cleanup(multi);  // closes the cached connections
  multi = nullptr;
  cancelled.notify_all();
}

Result<std::unique_ptr<Transfer>> HttpsClient::Engine::prepare(HttpsRequest request) const {
  if (curl_global() != CURLE_OK) {
    return https_error(HttpsErrc::transport, "cannot set up libcurl");
  }
  if (!is_http_token(request.method)) {
    return https_error(HttpsErrc::invalid_request, "invalid HTTP method");
  }
  auto target = parse_https_url(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto lines = header_lines(request.headers);
  if (!lines) return std::unexpected(std::move(lines.error()));

  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.easy = curl_easy_init();
  t.headers = to_slist(*lines);
  // CONNECT carries Host and any credentials, nothing of libcurl's own.
  t.proxy_headers = to_slist({"Proxy-Connection:"});
  if (!t.easy || !t.headers || !t.proxy_headers) {
    return https_error(HttpsErrc::transport, "out of memory");
  }
  t.url = std::move(target->url);
  t.host = std::move(target->host);
  t.request_body = std::move(request.body);
  t.cap = request.max_body_bytes.value_or(default_max_body_bytes);

  CURL* easy = t.easy;
  const long connect_ms =
      static_cast<long>(std::min(options.connect_timeout, options.request_timeout).count());
  const long request_ms = static_cast<long>(options.request_timeout.count());
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_ERRORBUFFER, t.error_text);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    set(CURLOPT_CAINFO, options.ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_TIMEOUT_MS, request_ms);
  set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_PROXYHEADER, t.proxy_headers.get());
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  // A declared length over the cap ends the transfer before its body.
  constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(t.cap, largest)));

  const std::string& method = request.method;
  const bool with_body = !t.request_body.empty() || method == "POST";
  if (method == "HEAD" && !with_body) {
    set(CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    set(CURLOPT_POSTFIELDS, t.request_body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl resends a request on its own when a reused connection dies before
  // any byte of the answer: harmless for GET, but a POST (a refresh token, a
  // device-code poll) must reach the service at most once. Such a request takes
  // a connection of its own and leaves none behind, so a dead connection is
  // the caller's "no answer", never a second send.
  if (method != "GET" && method != "HEAD") {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (!ok) return https_error(HttpsErrc::transport, "cannot set up the request");
  return transfer;
}

Result<HttpsResponse> HttpsClient::Engine::outcome(Transfer& t, CURLcode code) const {
  if (t.overrun == Transfer::Overrun::body || code == CURLE_FILESIZE_EXCEEDED) {
    return https_error(HttpsErrc::body_too_large,
                       fmt::format("response body exceeds {} bytes", t.cap));
  }
  if (t.overrun == Transfer::Overrun::head) {
    if (t.head_done) {
      return https_error(HttpsErrc::body_unreadable,
                         fmt::format("trailers exceed {} bytes", max_head_bytes));
    }
    return https_error(
        HttpsErrc::transport,
        fmt::format("the answer's head from {} exceeds {} bytes", t.host, max_head_bytes));
  }
  const std::string said =
      without_proxy_settings(t.error_text[0] ? t.error_text : curl_easy_strerror(code));

  if (code == CURLE_OK) {
    HttpsResponse response;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<unsigned>(status);
    curl_header* previous = nullptr;
    while (curl_header* h =
               curl_easy_nextheader(t.easy, CURLH_HEADER | CURLH_TRAILER, -1, previous)) {
      response.headers.emplace_back(h->name, h->value);
      previous = h;
    }
    response.body = std::move(t.body);
    return response;
  }

  if (t.head_done) {
    // A final answer's head arrived, then its body broke off or stalled: an
    // answer nobody can read, not a service that cannot be reached.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return https_error(HttpsErrc::body_unreadable,
                         fmt::format("the body from {} did not arrive within {} ms", t.host,
                                     options.request_timeout.count()));
    }
    if (code == CURLE_PARTIAL_FILE) {
      return https_error(HttpsErrc::body_unreadable, "the connection closed before the whole body");
    }
    return https_error(HttpsErrc::body_unreadable, said);
  }

  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t ready = 0;
    curl_off_t total = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME_T, &total);
    const auto elapsed = std::chrono::microseconds(total);
    if (ready == 0) {
      const auto limit = elapsed >= options.request_timeout
                             ? options.request_timeout
                             : std::min(options.connect_timeout, options.request_timeout);
      return https_error(
          HttpsErrc::timed_out,
          fmt::format("connecting to {} took longer than {} ms", t.host, limit.count()));
    }
    return https_error(HttpsErrc::timed_out,
                       fmt::format("the answer from {} took longer than {} ms", t.host,
                                   options.request_timeout.count()));
  }

  long proxy_status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status >= 300) {
    const char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
    const std::string proxy = Endpoint{ip ? ip : "", std::to_string(port)}.authority();
    return https_error(
        HttpsErrc::transport,
        fmt::format("proxy {} refused the tunnel to {} (HTTP {})", proxy, t.host, proxy_status));
  }
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return https_error(HttpsErrc::invalid_request, said);
    case CURLE_GOT_NOTHING:
      return https_error(HttpsErrc::transport,
                         fmt::format("no answer from {}: connection closed", t.host));
    default:
      return https_error(HttpsErrc::transport, said);
  }
}

OutboundOutcome outbound_outcome(const Result<HttpsResponse>& result) {
  if (result) return result->status / 100 == 2 ? OutboundOutcome::ok : OutboundOutcome::http_error;
  if (result.error().code == make_error_code(HttpsErrc::timed_out)) return OutboundOutcome::timeout;
  return OutboundOutcome::failed;
}

Result<std::shared_ptr<HttpsClient>> HttpsClient::create(HttpsClientOptions options) {
  // The file itself is read by the first connection; a wrong path is a
  // configuration error to report now.
  if (options.ca_file) {
    std::error_code ec;
    std::FILE* file = std::filesystem::is_regular_file(*options.ca_file, ec)
                          ? std::fopen(options.ca_file->c_str(), "rb")
                          : nullptr;
    if (!file) return fail(fmt::format("CA file not found: {}", options.ca_file->string()));
    std::fclose(file);
  }
  auto engine = std::make_shared<Engine>(std::move(options));
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(engine)));
}

HttpsClient::HttpsClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpsClient::~HttpsClient() {
  engine_->stop();
}

void HttpsClient::cancel_all() {
  engine_->cancel_all();
}

asio::awaitable<Result<HttpsResponse>> HttpsClient::request(HttpsRequest request) {
  // The frame owns the engine: the client may go away meanwhile.
  std::shared_ptr<Engine> engine = engine_;
  const std::optional<OutboundService> service = request.service;
  const auto started = std::chrono::steady_clock::now();
  auto transfer = engine->prepare(std::move(request));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  Engine::Launch launch{engine};
  auto answer = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpsResponse>)>(
      launch, asio::use_awaitable, std::move(*transfer));
  auto result = co_await std::move(answer);
  if (service && engine->options.metrics) {
    engine->options.metrics->outbound(*service, outbound_outcome(result),
                                      std::chrono::steady_clock::now() - started);
  }
  co_return result;
}

std::string form_urlencoded(const HeaderList& fields) {
  // The form encoding of the URL standard: letters, digits and *-._ as they
  // are, space as '+'.
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(key, "*-._", true);
    out += '=';
    out += percent_encode(value, "*-._", true);
  }
  return out;
}

void set_form_body(HttpsRequest& request, const HeaderList& fields) {
  request.body = form_urlencoded(fields);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
}

void set_json_body(HttpsRequest& request, std::string json_text) {
  request.body = std::move(json_text);
  if (!has_header(request.headers, "content-type")) {
    request.headers.emplace_back("Content-Type", "application/json");
  }
}

void set_json_body(HttpsRequest& request, const nlohmann::json& value) {
  set_json_body(request, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void set_json_body(HttpsRequest& request, const nlohmann::ordered_json& value) {
  set_json_body(request,
                value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace varnhold
