// The HTTPS client's caps on what an answer may make it hold: the body
// (declared or arriving), the heads and trailers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/https_client.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
using test::ScriptedResponse;

TEST_F(HttpsClientTest, BodyCapAllowsExactlyTheCap) {
  auto client = make_client();
  struct Case {
    bool chunked;
    std::size_t size;
    bool fits;
  };
  for (const Case c : {Case{false, kCap, true}, Case{false, kCap + 1, false},
                       Case{true, kCap, true}, Case{true, kCap + 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "chunked=" << c.chunked << " size=" << c.size);
    ScriptedResponse body = answer(200, std::string(c.size, 'c'));
    body.chunked = c.chunked;
    server_.enqueue("POST", "/player/certificates", body);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
    }
  }
}

// A request without its own cap still has one.
TEST_F(HttpsClientTest, EveryAnswerIsCapped) {
  auto client = make_client();
  for (const std::size_t size : {default_max_body_bytes, default_max_body_bytes + 1}) {
    server_.enqueue("GET", "/big", answer(200, std::string(size, 'b')));
    auto response = send(*client, get("/big"));
    if (size == default_max_body_bytes) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large);
    }
  }
}

TEST_F(HttpsClientTest, DeclaredLengthOverCapFailsBeforeTheBody) {
  // The server declares far more than it sends and keeps the connection open:
  // only a check of the declared length ends this before the time limit.
  auto client = make_client(with_timeout(std::chrono::seconds(15)));
  for (std::uint64_t declared : {std::uint64_t{kCap + 1}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(declared);
    ScriptedResponse lying = answer(200, "short");
    lying.declared_content_length = declared;
    server_.enqueue("POST", "/player/certificates", lying);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
  }
}

// A body that runs until the close is capped too.
TEST_F(HttpsClientTest, BodyUntilTheCloseIsCapped) {
  auto client = make_client();
  ScriptedResponse long_body;
  long_body.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'x');
  long_body.cut_after_sending = true;
  server_.enqueue("GET", "/framed", long_body);
  HttpsRequest capped = get("/framed");
  capped.max_body_bytes = 10;
  auto response = send(*client, capped);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
}

// The peak resident memory of this process since `reset_peak_memory`.
std::size_t peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::size_t resident_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// Chunk framing that a client buffering it whole would hold in memory: the
// trailers are capped with the head, and a chunk size longer than any number
// the client can hold is refused; either way the answer cannot be read. The
// fake server streams each answer in small writes, so the process's peak
// memory is the client's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

TEST_F(HttpsClientTest, HostileChunkFramingKeepsMemoryBounded) {
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string repeat;
    std::size_t count;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"64 MiB of trailers", head + "3\r\nabc\r\n0\r\n", "X-T: 1\r\n", 64 * MiB / 8, "\r\n"},
      {"64 MiB of leading zeros", head, "0", 64 * MiB, "3\r\nabc\r\n0\r\n\r\n"},
  };
  auto client = make_client(with_timeout(std::chrono::seconds(60)));
  // Warm up: libcurl's global set-up, the thread and the TLS store are not
  // what is measured.
  server_.enqueue("GET", "/warm", answer(200, "warm"));
  ASSERT_TRUE(send(*client, get("/warm")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse hostile;
    hostile.raw = c.raw;
    hostile.repeat = c.repeat;
    hostile.repeat_count = c.count;
    hostile.raw_tail = c.tail;
    server_.enqueue("GET", "/hostile", hostile);
    ASSERT_TRUE(reset_peak_memory());
    const std::size_t before = resident_memory_bytes();

    auto response = send(*client, get("/hostile"));

    // The kernel's counts lag by a few pages: a peak can read below `before`.
    const std::size_t peak = peak_memory_bytes();
    const std::size_t grown = peak > before ? peak - before : 0;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::body_unreadable) << response.error().message;
    // AddressSanitizer keeps freed memory in quarantine (256 MiB), so the
    // bound is measured in the plain build only.
    if (!address_sanitizer) {
      EXPECT_LT(grown, 16 * MiB) << "peak grew by " << grown / 1024 << " KiB";
    }
  }
}

}  // namespace
}  // namespace varnhold
