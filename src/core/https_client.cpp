#include "core/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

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

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return text::equals_ignoring_ascii_case(h.first, name); });
}

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A header value without the space before it and the space or line ends after it.
std::string_view trim_value(std::string_view s) {
  return text::trim_end(text::trim_start(s, text::http_whitespace), " \t\r\n");
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Completion = asio::any_completion_handler<void(Result<HttpsResponse>)>;
using TrackedExecutor = asio::any_io_executor;

// One request in flight. Heap-allocated and never moved: libcurl keeps
// pointers to it, its URL, its body and its error buffer.
struct Transfer {
  // Boost 1.81's any_completion_handler move assignment recurses; only ever
  // move-construct it.
  Transfer(Completion h, TrackedExecutor w) : handler(std::move(h)), work(std::move(w)) {}

  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::string url;
  std::string body;
  bool head = false;
  std::optional<std::size_t> cap;
  bool too_large = false;
  unsigned block_status = 0;
  HttpsResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Completion handler;
  TrackedExecutor work;

  // Posts the result to the caller's executor. The tracked work travels with
  // the posted function and ends on the caller's side: once the post is made
  // this thread must not touch the caller's io_context again, since the
  // caller may have answered and torn it down by then.
  void complete(Result<HttpsResponse> result) {
    TrackedExecutor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [h = std::move(handler), r = std::move(result),
                        w = std::move(work)]() mutable { std::move(h)(std::move(r)); });
  }

  void fail_too_large() {
    complete(https_error(HttpsErrc::body_too_large,
                         fmt::format("response body exceeds {} bytes", cap.value_or(0))));
  }
};

// Declared Content-Length of the header block just ended, when it frames the body.
std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
  if (has_header(headers, "transfer-encoding")) return std::nullopt;
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignoring_ascii_case(name, "content-length")) continue;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{} && end == value.data() + value.size()) return length;
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    return std::nullopt;  // malformed: libcurl reports it
  }
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block (after 1xx answers, each block starts afresh).
    t->response.headers.clear();
    t->block_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->block_status);
    }
    return length;
  }
  if (line.empty()) {
    if (t->block_status >= 200 && t->cap && !t->head) {
      auto declared = declared_length(t->response.headers);
      if (declared && *declared > *t->cap) {
        t->too_large = true;
        return 0;  // aborts the transfer before any body byte is read
      }
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    auto& value = t->response.headers.back().second;
    value += ' ';
    value += trim_value(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_value(line.substr(colon + 1))));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->cap && length > *t->cap - t->response.body.size()) {
    t->too_large = true;
    return 0;  // a short count makes libcurl stop the transfer
  }
  t->response.body.append(data, length);
  return length;
}

// Everything libcurl needs for one request; the error is the reason it cannot be sent.
Result<void> configure(Transfer& t, const HttpsRequest& request,
                       const HttpsClientOptions& options) {
  if (!is_token(request.method)) {
    return https_error(HttpsErrc::invalid_request, "invalid HTTP method");
  }
  // Tokens travel in these requests: never in clear text, whatever the settings say.
  if (!request.url.starts_with("https://")) {
    return https_error(HttpsErrc::invalid_request, "only https URLs are fetched");
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return https_error(HttpsErrc::invalid_request,
                         fmt::format("invalid header {}", is_token(name) ? name : "name"));
    }
  }

  t.easy.reset(curl_easy_init());
  if (!t.easy) return https_error(HttpsErrc::transport, "could not create a transfer");
  CURL* e = t.easy.get();

  // libcurl adds `Accept: */*`, `Expect: 100-continue` and a form content
  // type on its own; an empty "Name:" entry suppresses each unless given.
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
    return grown != nullptr;
  };
  bool appended = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(request.headers, name)) appended = appended && append(std::string(name) + ":");
  }
  t.header_list.reset(list);
  if (!appended) return https_error(HttpsErrc::transport, "out of memory building headers");

  t.url = request.url;
  t.body = request.body;
  t.cap = request.max_body_bytes.value_or(default_max_body_bytes);
  t.head = request.method == "HEAD";

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // A proxy's CONNECT answer is not the server's answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, t.header_list.get());
  if (options.ca_file) {
    set(CURLOPT_CAINFO, options.ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  if (request.method == "GET" && t.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (t.head) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !t.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      set(CURLOPT_POSTFIELDS, t.body.c_str());
    }
  }
  if (!ok) return https_error(HttpsErrc::invalid_request, "could not configure the transfer");
  return {};
}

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

struct HttpsClient::Engine {
  HttpsClientOptions options;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> queue;  // guarded by mutex
  bool stopping = false;                         // guarded by mutex
  std::thread thread;

  Engine(HttpsClientOptions o, CURLM* m) : options(std::move(o)), multi(m) {}

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (thread.joinable()) {
      curl_multi_wakeup(multi);
      thread.join();
    }
    for (auto& t : queue) t->complete(https_error(HttpsErrc::shut_down, "HTTPS client shut down"));
    curl_multi_cleanup(multi);
  }

  void submit(HttpsRequest request, Completion handler, TrackedExecutor work) {
    auto t = std::make_unique<Transfer>(std::move(handler), std::move(work));
    if (auto configured = configure(*t, request, options); !configured) {
      t->complete(std::unexpected(std::move(configured.error())));
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        t->complete(https_error(HttpsErrc::shut_down, "HTTPS client shut down"));
        return;
      }
      queue.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  static void finish(Transfer& t, CURLcode code) {
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      t.fail_too_large();
    } else if (code != CURLE_OK) {
      std::string message = t.error_buffer[0] != '\0' ? t.error_buffer : curl_easy_strerror(code);
      // A final answer's head arrived, then its body broke off: an answer
      // nobody can read, not a service that cannot be reached.
      HttpsErrc kind = t.block_status >= 200 ? HttpsErrc::body_unreadable : HttpsErrc::transport;
      if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpsErrc::timed_out;
      t.complete(https_error(kind, std::move(message)));
    } else {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<unsigned>(status);
      t.complete(std::move(t.response));
    }
  }

  void run() {
    // OpenSSL may write to a socket the peer has closed; the signal must not
    // end the process (libcurl installs no handler with CURLOPT_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        incoming.swap(queue);
        stop = stopping;
      }
      for (auto& t : incoming) {
        if (stop) {
          t->complete(https_error(HttpsErrc::shut_down, "HTTPS client shut down"));
          continue;
        }
        CURLMcode added = curl_multi_add_handle(multi, t->easy.get());
        if (added != CURLM_OK) {
          t->complete(https_error(HttpsErrc::transport, curl_multi_strerror(added)));
          continue;
        }
        CURL* key = t->easy.get();
        active.emplace(key, std::move(t));
      }
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, easy);
        auto found = active.find(easy);
        if (found == active.end()) continue;
        finish(*found->second, code);
        active.erase(found);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      t->complete(https_error(HttpsErrc::shut_down, "HTTPS client shut down"));
    }
  }
};

Result<std::shared_ptr<HttpsClient>> HttpsClient::create(HttpsClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return fail(fmt::format("could not initialise libcurl: {}", curl_easy_strerror(global)));
  }
  if (options.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.ca_file, ec)) {
      return fail(fmt::format("CA file not found: {}", options.ca_file->string()));
    }
  }
  CURLM* multi = curl_multi_init();
  if (!multi) return fail("could not create the HTTPS client");
  auto engine = std::make_unique<Engine>(std::move(options), multi);
  try {
    engine->thread = std::thread([raw = engine.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("could not start the HTTPS client thread: {}", e.what()), e.code());
  }
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(engine)));
}

HttpsClient::HttpsClient(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpsClient::~HttpsClient() = default;

asio::awaitable<Result<HttpsResponse>> HttpsClient::request(HttpsRequest request) {
  Engine* engine = engine_.get();
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<HttpsResponse>)>(
      [engine](auto handler, HttpsRequest r) {
        // Tracked work keeps the caller's io_context running until the answer is posted.
        TrackedExecutor work = asio::prefer(asio::get_associated_executor(handler),
                                            asio::execution::outstanding_work.tracked);
        engine->submit(std::move(r), Completion(std::move(handler)), std::move(work));
      },
      asio::use_awaitable, std::move(request));
}

std::string form_urlencoded(const HeaderList& fields) {
  // The form encoding of the URL standard: letters, digits and *-._ as they
  // are, space as '+'.
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += text::percent_encode(key, "*-._", true);
    out += '=';
    out += text::percent_encode(value, "*-._", true);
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
