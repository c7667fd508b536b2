// Static files answered from the cache over real sockets: byte for byte on
// both protocols at sizes around the h2c frame and window sizes, and the
// cached bytes themselves referenced by the answer until it is written (also
// when the client resets the stream or leaves mid-body).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/file_cache.hpp"
#include "http/static_files.hpp"
#include "raw_h2.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own: the test files of this directory compile in batches.
namespace varnhold::test::cached_files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::uint8_t window_update = 0x8;
constexpr std::uint16_t initial_window_size = 0x4;
constexpr std::uint32_t cancel = 0x8;

std::string byte_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(value >> shift));
  return out;
}

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

// The static files of `dir` with a cache that keeps files at once; counts the
// answers whose body references the cache, so a test sees the path taken.
struct CachedStatic {
  explicit CachedStatic(const fs::path& dir)
      : cache(std::make_shared<http::FileCache>(
            http::FileCacheOptions{.settle = std::chrono::seconds(0)})),
        files(http::static_files(dir, cache)) {}

  http::Handler handler() {
    return [this](http::Request& request) -> asio::awaitable<http::Response> {
      http::Response response = co_await files(request);
      if (response.shared_body) ++shared;
      co_return response;
    };
  }

  // How many hold the cached bytes of `path` now, this call's own excluded:
  // the cache itself, and every answer not yet written.
  long holders(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    auto kept = cache->find(path.native(), info);
    return kept ? kept.use_count() - 1 : 0;
  }

  std::shared_ptr<http::FileCache> cache;
  http::Handler files;
  std::atomic<int> shared{0};
};

class StaticCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t size : sizes) test::write_file(dir / name(size), byte_pattern(size));
  }

  static std::string name(std::size_t size) { return "f" + std::to_string(size) + ".bin"; }

  TempDir dir;
  // Empty, one byte, one h2c frame, one past it, past the default window of
  // 65535 (flow control stops and resumes the answer), and near the cache's
  // per-file limit.
  const std::vector<std::size_t> sizes{0, 1, 16384, 16385, 200000, 1000000};
};

TEST_F(StaticCache, AnswersAreByteExactOverBothProtocols) {
  CachedStatic files(dir.path());
  TestServer server(files.handler());
  H1Client h1(server.port());
  H2Client h2(server.port());

  struct Case {
    std::string name;
    ClientRequest request;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases;
  for (std::size_t size : sizes) {
    const std::string path = "/" + name(size);
    const std::string bytes = byte_pattern(size);
    cases.push_back({path + " GET", get(path), 200, bytes});
    cases.push_back({path + " HEAD", ClientRequest("HEAD", path), 200, ""});
    if (size >= 3) {
      const std::size_t first = size / 3;
      const std::size_t last = size - 2;
      const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
      cases.push_back({path + " " + range, ClientRequest("GET", path, {}, {{"range", range}}), 206,
                       bytes.substr(first, last - first + 1)});
    }
  }
  int bodies = 0;
  // Twice: the first answers fill the cache, the second come from it.
  for (int round = 0; round < 2; ++round) {
    for (const bool use_h2 : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(use_h2 ? "h2c " : "HTTP/1.1 ") + c.name);
        auto response = use_h2 ? h2.send(c.request) : h1.request(c.request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body.size(), c.body.size());
        EXPECT_TRUE(response->body == c.body) << "body differs";
        ++bodies;
      }
    }
  }
  // Every answer (HEAD's too) was made from the cache's bytes.
  EXPECT_EQ(files.shared.load(), bodies);
}

// Many streams of one connection at once, each reading the same cached bytes
// at its own pace through the connection's flow control.
TEST_F(StaticCache, ManyH2StreamsAtOnceEachGetTheirBytes) {
  CachedStatic files(dir.path());
  TestServer server(files.handler());
  H2Client h2(server.port());
  std::vector<ClientRequest> requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 90; ++i) {
    const std::size_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
    requests.push_back(get("/" + name(size)));
    expected.push_back(byte_pattern(size));
  }
  const auto responses = h2.send(requests);
  ASSERT_EQ(responses.size(), expected.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    ASSERT_TRUE(responses[i]) << i << ": " << responses[i].error().message;
    EXPECT_EQ(responses[i]->status, 200u) << i;
    EXPECT_TRUE(responses[i]->body == expected[i]) << i << ": body differs";
  }
}

// While flow control holds an h2c answer back, the connection holds the cached
// bytes (not a copy of them); a reset lets them go, and the connection goes on.
TEST_F(StaticCache, AStalledH2AnswerHoldsTheCachedBytesUntilReset) {
  CachedStatic files(dir.path());
  TestServer server(files.handler());
  const fs::path path = dir / name(200000);
  RawH2 client(server.port());
  auto request = [&](std::int32_t stream) {
    const std::string block = client.encode({{":method", "GET"},
                                             {":scheme", "http"},
                                             {":path", "/" + name(200000)},
                                             {":authority", "t"}});
    return client.send(frame::headers, frame::end_headers | frame::end_stream, stream, block);
  };
  ASSERT_TRUE(request(1));
  // The default windows let 65535 bytes through, then the answer waits.
  std::size_t received = 0;
  ASSERT_TRUE(client.read_until([&](const Frame&) { return received == 65535; },
                                std::chrono::seconds(10),
                                [&](const Frame& f) {
                                  if (f.type == frame::data && f.stream == 1) {
                                    received += f.payload.size();
                                  }
                                }));
  // The cache and the stalled answer.
  EXPECT_TRUE(eventually([&] { return files.holders(path) == 2; })) << files.holders(path);

  ASSERT_TRUE(client.send(frame::rst_stream, 0, 1, u32(cancel)));
  EXPECT_TRUE(eventually([&] { return files.holders(path) == 1; }));

  // Opened again, the stream window grown: the rest arrives and is exact.
  ASSERT_TRUE(client.send(window_update, 0, 0, u32(1 << 20)));
  ASSERT_TRUE(client.send(frame::settings, 0, 0, setting(initial_window_size, 1 << 20)));
  ASSERT_TRUE(request(3));
  std::string body;
  ASSERT_TRUE(client.read_until(
      [&](const Frame& f) {
        return f.stream == 3 && (f.type == frame::rst_stream ||
                                 (f.type == frame::data && (f.flags & frame::end_stream) != 0));
      },
      std::chrono::seconds(10),
      [&](const Frame& f) {
        if (f.type == frame::data && f.stream == 3) body += f.payload;
      }));
  EXPECT_TRUE(body == byte_pattern(200000)) << "body differs, " << body.size() << " bytes";
  EXPECT_TRUE(eventually([&] { return files.holders(path) == 1; }));
}

// A client that leaves mid-body, over either protocol, while the server's
// writes reference the cached bytes: they stay whole until the writes end,
// then go, and the server serves on.
TEST_F(StaticCache, AClientLeavingMidBodyReleasesTheCachedBytes) {
  CachedStatic files(dir.path());
  TestServer server(files.handler());
  const fs::path path = dir / name(1000000);
  const std::string target = "/" + name(1000000);
  ASSERT_TRUE(H1Client(server.port()).request(get(target)));  // cached now
  ASSERT_EQ(files.holders(path), 1);

  {
    // Sixteen answers of a megabyte each are more than the socket buffers take.
    RawH2 client(server.port());
    ASSERT_TRUE(client.send(frame::settings, 0, 0, setting(initial_window_size, 1 << 24)));
    ASSERT_TRUE(client.send(window_update, 0, 0, u32(1 << 28)));
    for (std::int32_t stream = 1; stream <= 31; stream += 2) {
      const std::string block = client.encode(
          {{":method", "GET"}, {":scheme", "http"}, {":path", target}, {":authority", "t"}});
      ASSERT_TRUE(
          client.send(frame::headers, frame::end_headers | frame::end_stream, stream, block));
    }
    ASSERT_TRUE(client.read_until([](const Frame& f) { return f.type == frame::data; },
                                  std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return files.holders(path) > 1; }));
  }
  EXPECT_TRUE(eventually([&] { return files.holders(path) == 1; }));

  {
    H1Client h1(server.port());
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(h1.write_raw("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    auto first = h1.read_raw(1000);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(eventually([&] { return files.holders(path) > 1; }));
  }
  EXPECT_TRUE(eventually([&] { return files.holders(path) == 1; }));

  H2Client h2(server.port());
  auto again = h2.send(get(target));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->body == byte_pattern(1000000));
}

}  // namespace
}  // namespace varnhold::test::cached_files
