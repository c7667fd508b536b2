#pragma once
// An HTTPS server on 127.0.0.1 that stands in for the outside services in
// tests. It runs on its own thread and answers from a script:
//
//   TestCa ca;
//   FakeHttpsServer server(ca);
//   server.enqueue("POST", "/oauth20_connect.srf", json_response(200, R"({"a":1})"));
//   server.on("GET", "/minecraft/profile", [](const RecordedRequest& r) { ... });
//   ... client with HttpsClientOptions{.ca_file = ca.certificate_file()} ...
//   auto seen = server.requests();
//
// For each request it takes, in this order: the next queued answer for its
// (method, path), else the handler for (method, path), else a 404 whose body
// names the unscripted route. Every request is recorded, in arrival order,
// before it is answered. Connections are kept alive when the client asks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/https_client.hpp"
#include "support/test_ca.hpp"

namespace varnhold::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // the target up to '?'
  std::string query;   // after '?', empty when there is none
  // In the order received, names as received (the parser places a repeated
  // name right after its first occurrence).
  HeaderList headers;
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ScriptedResponse {
  unsigned status = 200;
  HeaderList headers;  // sent exactly in this order, repeats included
  std::string body;
  // After `headers` come `Connection: close` when the client asked for it,
  // then `Transfer-Encoding: chunked` when `chunked`, otherwise a
  // Content-Length of the body unless `headers` has one.
  bool chunked = false;
  // Waits this long before answering (other connections are served meanwhile).
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering.
  bool close_connection = false;
  // Sends a Content-Length of this value whatever the body's size; the
  // connection then stays open (for another request) until the client closes it.
  std::optional<std::uint64_t> declared_content_length;
  // Sends exactly these bytes instead of an answer built from the fields
  // above; the connection then stays open (for another request) until the
  // client closes it.
  std::optional<std::string> raw;
  // With `raw`: after it, `repeat` is sent `repeat_count` times and then
  // `raw_tail`, a little at a time, so that a huge answer is never held in
  // memory whole.
  std::string repeat;
  std::size_t repeat_count = 0;
  std::string raw_tail;
  // With `raw` or `declared_content_length`: closes the connection right
  // after those bytes instead of holding it open (a body cut off mid-way).
  bool cut_after_sending = false;
};

ScriptedResponse json_response(unsigned status, std::string body);

using ScriptHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class FakeHttpsServer {
 public:
  // Starts serving at once, with a certificate from `ca` for the given names.
  explicit FakeHttpsServer(
      const TestCa& ca, const std::vector<std::string>& dns_names = default_test_dns_names,
      const std::vector<std::string>& ip_addresses = default_test_ip_addresses);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;
  // base_url() followed by `path_and_query`.
  std::string url(std::string_view path_and_query) const;

  // Appends an answer to the queue of (method, path); used once.
  void enqueue(std::string method, std::string path, ScriptedResponse response);
  // Answers every request to (method, path) that finds no queued answer;
  // replaces an earlier handler. Runs on the server's thread.
  void on(std::string method, std::string path, ScriptHandler handler);

  // How many TCP connections were accepted so far.
  std::size_t connections() const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnhold::test
