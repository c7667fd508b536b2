// Static files over the cache's per-file limit, served over real sockets:
// streamed byte for byte over HTTP/1.1 and h2c, with exact lengths, HEAD,
// ranges and validators, and cut off rather than truncated when the file
// shrinks under an answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <string>

#include "http/file_body.hpp"
#include "http/file_cache.hpp"
#include "http/static_files.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string byte_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

// The static files of `dir`; records whether the answers it gave were
// streamed, so a test sees the path taken and not only the bytes.
struct StreamedStatic {
  explicit StreamedStatic(const fs::path& dir)
      : cache(std::make_shared<http::FileCache>(
            http::FileCacheOptions{.settle = std::chrono::seconds(0)})),
        files(http::static_files(dir, cache)) {}

  http::Handler handler() {
    return [this](http::Request& request) -> asio::awaitable<http::Response> {
      http::Response response = co_await files(request);
      if (response.file) ++streamed;
      co_return response;
    };
  }

  std::shared_ptr<http::FileCache> cache;
  http::Handler files;
  std::atomic<int> streamed{0};
};

class StaticStream : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(dir / "big.bin", big); }

  TempDir dir;
  const std::string big = byte_pattern(5 * http::FileCacheOptions{}.max_file_bytes + 123);
};

TEST_F(StaticStream, LargeFilesArriveByteExactOverBothProtocols) {
  StreamedStatic files(dir.path());
  TestServer server(files.handler());
  H1Client h1(server.port());
  H2Client h2(server.port());
  auto send = [&](bool use_h2, const ClientRequest& request) {
    return use_h2 ? h2.send(request) : h1.request(request);
  };
  const std::string etag = *h1.request(ClientRequest("HEAD", "/big.bin"))->header("etag");

  struct Case {
    const char* name;
    ClientRequest request;
    unsigned status;
    std::string body;
    std::string content_length;
  };
  const std::string size = std::to_string(big.size());
  const Case cases[] = {
      {"whole file", get("/big.bin"), 200, big, size},
      {"HEAD", ClientRequest("HEAD", "/big.bin"), 200, "", size},
      {"range across pieces",
       ClientRequest("GET", "/big.bin", {}, {{"range", "bytes=65000-3200000"}}), 206,
       big.substr(65000, 3200000 - 65000 + 1), std::to_string(3200000 - 65000 + 1)},
      {"suffix range", ClientRequest("GET", "/big.bin", {}, {{"range", "bytes=-2000000"}}), 206,
       big.substr(big.size() - 2000000), "2000000"},
      {"not modified", ClientRequest("GET", "/big.bin", {}, {{"if-none-match", etag}}), 304, "",
       ""},
  };
  for (const bool use_h2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(use_h2 ? "h2c " : "HTTP/1.1 ") + c.name);
      auto response = send(use_h2, c.request);
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body.size(), c.body.size());
      EXPECT_TRUE(response->body == c.body) << "body differs";
      if (!c.content_length.empty()) {
        EXPECT_EQ(response->header("content-length"), c.content_length);
      }
    }
  }
  // The connections are still in order after every answer.
  EXPECT_EQ(h1.request(get("/big.bin"))->body.size(), big.size());
  EXPECT_EQ(h2.send(get("/big.bin"))->body.size(), big.size());
  // Every answer with a body of the big file took the streamed path, and
  // the cache kept none of it.
  EXPECT_EQ(files.streamed.load(), 2 * 4 + 3);
  EXPECT_EQ(files.cache->bytes(), 0u);
}

// Concurrent streams of one h2c connection each get their own file body.
TEST_F(StaticStream, ConcurrentH2StreamsEachGetTheWholeFile) {
  StreamedStatic files(dir.path());
  TestServer server(files.handler());
  H2Client h2(server.port());
  const std::vector<ClientRequest> requests(4, get("/big.bin"));
  for (const auto& response : h2.send(requests)) {
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_TRUE(response->body == big) << "body differs";
  }
}

// The answer promised the length it had when it was made; a file cut short
// afterwards cannot supply it, and the client must not take the short body
// for the whole one.
TEST_F(StaticStream, AFileThatShrinksUnderItsAnswerEndsItAbnormally) {
  StreamedStatic files(dir.path());
  const fs::path path = dir / "big.bin";
  http::Handler shrinking = [&files,
                             path](http::Request& request) -> asio::awaitable<http::Response> {
    http::Response response = co_await files.files(request);
    fs::resize_file(path, 100000);  // past the first piece
    co_return response;
  };
  TestServer server(shrinking);
  {
    H1Client h1(server.port());
    auto response = h1.request(get("/big.bin"));
    ASSERT_FALSE(response) << "a short body was read as complete";
    // Closed by the server mid-body, not given up on by the client.
    EXPECT_EQ(response.error().message, "partial message");
  }
  test::write_file(path, big);
  {
    H2Client h2(server.port());
    auto response = h2.send(get("/big.bin"));
    ASSERT_FALSE(response) << "a short body was read as complete";
    // Reset with INTERNAL_ERROR, not given up on by the client.
    EXPECT_NE(response.error().message.find("(error code 2)"), std::string::npos)
        << response.error().message;
    // The stream is reset, the connection stays usable.
    test::write_file(path, big);
    auto small = h2.send(ClientRequest("HEAD", "/big.bin"));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->status, 200u);
  }
}

}  // namespace
}  // namespace varnhold::test
