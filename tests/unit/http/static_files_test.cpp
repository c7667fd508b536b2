/*
 * Serves temporary directories through the handler that static_files returns and checks status,
 * headers and bytes. The StaticFiles fixture runs its tests once without a cache and once with a
 * FileCache that an identical request has already warmed. The tests after it build their own
 * directory, cache and handler, to change files between requests, fill the cache to its bound,
 * follow links or hold answers open. A body arrives either as bytes in memory, possibly shared
 * with the cache, or as an open FileBody. Such answers keep what they refer to alive, so several
 * checks depend on how long a Response lives.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/time.hpp"
#include "http/mime.hpp"
#include "http/router.hpp"
#include "http/security_headers.hpp"
#include "request_helpers.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::http {
namespace {

namespace fs = std::filesystem;
using verb = bhttp::verb;
using Headers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Written only outside the served directory, so finding it in an answer means that a path or a
// link led out.
constexpr std::string_view kSecret = "TOP SECRET";

// Every answer is checked twice: read from the disk with no cache, and
// answered from memory by a cache that already holds the file.
enum class Caching { off, warm };

// <tmp>/secret.txt beside <tmp>/static/ with the web files.
class StaticFiles : public ::testing::TestWithParam<Caching> {
 protected:
  // The cache has to exist before the handler is made, because static_files receives the pointer
  // here. With Caching::off it stays null, which means serving without a cache.
  void SetUp() override {
    put("secret.txt", kSecret);
    put("static/index.html", "<h1>home</h1>");
    put("static/app.js", "js");
    put("static/style.css", "css");
    put("static/blob.bin", "0123456789");
    put("static/empty.txt", "");
    put("static/a b.txt", "spaced");
    put("static/sub/index.html", "sub home");
    put("static/sub/page.txt", "page");
    // A directory named like a host, for the redirect test: a Location of "//evil.example/" would
    // send a browser to another site.
    put("static/evil.example/index.html", "not evil");
    // Created directly, since put makes directories only as parents of a file and this one has to
    // stay without an index.
    fs::create_directories(dir_ / "static/noindex");
    if (GetParam() == Caching::warm) {
      // Files written a moment ago qualify at once.
      cache_ = std::make_shared<FileCache>(FileCacheOptions{.settle = std::chrono::seconds(0)});
    }
    handler_ = static_files(dir_ / "static", cache_);
  }

  void put(const std::string& name, std::string_view contents) {
    fs::create_directories((dir_ / name).parent_path());
    test::write_file(dir_ / name, contents);
  }

  // The warming request is a copy, because test::call takes its request by non-const reference and
  // a handler may change it. The request that counts then goes in as it was built.
  Response call(Request request) {
    if (GetParam() == Caching::warm) {
      Request first = request;
      test::call(handler_, first);
    }
    return test::call(handler_, request);
  }

  Response get(std::string_view target, Headers headers = {}) {
    return call(test::make_request(verb::get, target, {}, headers));
  }

  // Declared first and so destroyed last, after the cache and the handler that work on its files.
  test::TempDir dir_;
  std::shared_ptr<FileCache> cache_;
  Handler handler_;
};

// Several spellings reach one file: "/./sub//page.txt" loses its dot and empty segments, and
// "/sub%2Fpage.txt" is split at the decoded slash. Both have to give the same answer as
// "/sub/page.txt".
TEST_P(StaticFiles, ServesFilesAndDirectoryIndexes) {
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
  };
  for (const Case& c : {Case{"/", "<h1>home</h1>", "text/html; charset=utf-8"},
                        Case{"/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
                        Case{"/sub/", "sub home", "text/html; charset=utf-8"},
                        Case{"/sub/page.txt", "page", "text/plain; charset=utf-8"},
                        Case{"/sub/page.txt?v=2", "page", "text/plain; charset=utf-8"},
                        Case{"/./sub//page.txt", "page", "text/plain; charset=utf-8"},
                        Case{"/sub%2Fpage.txt", "page", "text/plain; charset=utf-8"},
                        Case{"/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
                        Case{"/app.js", "js", "text/javascript; charset=utf-8"},
                        Case{"/style.css", "css", "text/css; charset=utf-8"},
                        Case{"/blob.bin", "0123456789", "application/octet-stream"},
                        Case{"/empty.txt", "", "text/plain; charset=utf-8"}}) {
    const Response response = get(c.target);
    EXPECT_EQ(response.result(), bhttp::status::ok) << c.target;
    // body_bytes, not body(): an answer that refers to cached bytes leaves its own body empty.
    EXPECT_EQ(response.body_bytes(), c.body) << c.target;
    EXPECT_EQ(response[bhttp::field::content_type], c.content_type) << c.target;
    EXPECT_EQ(response[bhttp::field::content_length], std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(response[bhttp::field::accept_ranges], "bytes") << c.target;
    EXPECT_FALSE(response[bhttp::field::etag].empty()) << c.target;
    EXPECT_TRUE(parse_http_date(response[bhttp::field::last_modified]).has_value()) << c.target;
  }
  if (cache_) {
    EXPECT_GT(cache_->bytes(), 0u);  // the warm answers did come from memory
  }
}

// Covers dot segments that are plain, percent-encoded or written with backslashes, NUL bytes and
// broken escapes. "/%252e%252e/secret.txt" decodes once to a directory literally named "%2e%2e",
// which does not exist; decoding it twice would give "..". "/%2fsecret.txt" has to be looked up
// below the served directory, where there is no such file, and not as an absolute path.
TEST_P(StaticFiles, MissingFilesAndRefusedPathsAre404WithEmptyBody) {
  for (const char* target : {"/missing.html",
                             "/noindex/",
                             "/sub/missing/",
                             "/index.html/",
                             "/../secret.txt",
                             "/%2e%2e/secret.txt",
                             "/%2E%2E/secret.txt",
                             "/.%2e/secret.txt",
                             "/..%2fsecret.txt",
                             "/%2e%2e%2fsecret.txt",
                             "/sub/../../secret.txt",
                             "/sub/%2e%2e/%2e%2e/secret.txt",
                             "/..%5csecret.txt",
                             "/%5c..%5csecret.txt",
                             "/..\\secret.txt",
                             "/%252e%252e/secret.txt",
                             "/%252e%252e%252fsecret.txt",
                             "//../secret.txt",
                             "/%00/../secret.txt",
                             "/index.html%00",
                             "/%2fsecret.txt",
                             "/%",
                             "/%zz",
                             "/%ff",
                             "secret.txt",
                             "http://host/../secret.txt",
                             "/%2e%2e%2f%2e%2e%2fsecret.txt"}) {
    const Response response = get(target);
    EXPECT_EQ(response.result(), bhttp::status::not_found) << target;
    EXPECT_EQ(response.body_bytes(), "") << target;
    EXPECT_EQ(response.body_bytes().find(kSecret), std::string::npos) << target;
  }
}

// Location must begin with exactly one slash, since a browser takes what follows two slashes as a
// host. "/%2fevil.example" decodes to "//evil.example" and has to come back as "/evil.example/". A
// query stays behind the added slash, so "/sub?x=1&y" becomes "/sub/?x=1&y".
TEST_P(StaticFiles, DirectoriesWithoutSlashRedirectToASameOriginPath) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c :
       {Case{"/sub", "/sub/"}, Case{"/sub?x=1&y", "/sub/?x=1&y"},
        Case{"//evil.example", "/evil.example/"}, Case{"///evil.example", "/evil.example/"},
        Case{"/%2fevil.example", "/evil.example/"},
        Case{"/%2F%2Fevil.example?a", "/evil.example/?a"},
        Case{"/./evil.example", "/evil.example/"}, Case{"/.//evil.example", "/evil.example/"}}) {
    const Response response = get(c.target);
    EXPECT_EQ(response.result(), bhttp::status::temporary_redirect) << c.target;
    EXPECT_EQ(response[bhttp::field::location], c.location) << c.target;
    EXPECT_EQ(response.body_bytes(), "") << c.target;
  }
  // The root itself, reached without any slash component.
  const Response root = get("/%2F");
  // The decoded target is "//", which must not be echoed as it stands.
  EXPECT_EQ(root.result(), bhttp::status::temporary_redirect);
  EXPECT_EQ(root[bhttp::field::location], "/");
}

TEST_P(StaticFiles, HeadKeepsTheBodyForTheConnectionOtherMethodsAre405) {
  const Response head = call(test::make_request(verb::head, "/sub/page.txt"));
  EXPECT_EQ(head.result(), bhttp::status::ok);
  // The length of "page": HEAD reports what GET would send.
  EXPECT_EQ(head[bhttp::field::content_length], "4");

  for (verb method : {verb::post, verb::put, verb::delete_}) {
    const Response response = test::call(handler_, method, "/index.html");
    EXPECT_EQ(response.result(), bhttp::status::method_not_allowed);
    EXPECT_EQ(response[bhttp::field::allow], "GET,HEAD");
    EXPECT_EQ(response.body_bytes(), "");
  }
}

TEST_P(StaticFiles, ConditionalRequests) {
  // Supplies the validators for all the cases. The file is not touched afterwards, so they stay
  // current throughout the test.
  const Response first = get("/app.js");
  const std::string etag{first[bhttp::field::etag]};
  const std::string modified{first[bhttp::field::last_modified]};
  // A minute before the file's own date, so that the file counts as modified since then. HTTP
  // dates have whole seconds, and the unshifted value has to count as unmodified.
  const std::string earlier = http_date(*parse_http_date(modified) - 60);
  // The cases put "W/" in front of this value and place it in a list, which gives valid tags only
  // if it starts with the quote and has no weak prefix of its own.
  ASSERT_TRUE(etag.starts_with('"'));

  struct Case {
    std::string name;
    std::string value;
    std::string name2;
    std::string value2;
    unsigned status;
  };
  // A date that cannot be parsed, such as "yesterday", is ignored and the file is sent. The last
  // case pairs a date that alone would give 304 with a tag that does not match, and the tag has to
  // win.
  for (const Case& c : {
           Case{"if-none-match", etag, "", "", 304},
           Case{"if-none-match", "W/" + etag, "", "", 304},
           Case{"if-none-match", "\"other\", " + etag, "", "", 304},
           Case{"if-none-match", "*", "", "", 304},
           Case{"if-none-match", "\"other\"", "", "", 200},
           Case{"if-modified-since", modified, "", "", 304},
           Case{"if-modified-since", earlier, "", "", 200},
           Case{"if-modified-since", "yesterday", "", "", 200},
           // If-None-Match decides alone when both are present.
           Case{"if-none-match", "\"other\"", "if-modified-since", modified, 200},
       }) {
    Request request = test::make_request(verb::get, "/app.js");
    request.message.set(c.name, c.value);
    if (!c.name2.empty()) request.message.set(c.name2, c.value2);
    const Response response = call(request);
    EXPECT_EQ(response.result_int(), c.status) << c.name << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(response.body_bytes(), "");
      // A 304 has no body but still names the tag it matched, even where the request sent a list,
      // a weak form or "*".
      EXPECT_EQ(response[bhttp::field::etag], etag);
    } else {
      EXPECT_EQ(response.body_bytes(), "js");
    }
  }
}

TEST_P(StaticFiles, ByteRanges) {
  const std::string etag{get("/blob.bin")[bhttp::field::etag]};
  struct Case {
    std::string range;
    std::string if_range;
    unsigned status;
    std::string body;
    std::string content_range;  // empty: none
  };
  for (const Case& c : {
           Case{"bytes=0-3", "", 206, "0123", "bytes 0-3/10"},
           Case{"bytes=7-", "", 206, "789", "bytes 7-9/10"},
           Case{"bytes=-3", "", 206, "789", "bytes 7-9/10"},
           Case{"bytes=-20", "", 206, "0123456789", "bytes 0-9/10"},
           Case{"bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
           Case{"bytes=9-9", "", 206, "9", "bytes 9-9/10"},
           Case{"bytes=0-3", etag, 206, "0123", "bytes 0-3/10"},
           Case{"bytes=10-", "", 416, "", "bytes */10"},
           Case{"bytes=-0", "", 416, "", "bytes */10"},
           // Several ranges, nonsense, a reversed range or a stale If-Range: the whole file.
           Case{"bytes=0-1,3-4", "", 200, "0123456789", ""},
           Case{"bytes=x", "", 200, "0123456789", ""},
           Case{"items=0-1", "", 200, "0123456789", ""},
           Case{"bytes=5-2", "", 200, "0123456789", ""},
           Case{"bytes=0-3", "\"stale\"", 200, "0123456789", ""},
       }) {
    Request request = test::make_request(verb::get, "/blob.bin");
    request.message.set(bhttp::field::range, c.range);
    if (!c.if_range.empty()) request.message.set(bhttp::field::if_range, c.if_range);
    const Response response = call(request);
    EXPECT_EQ(response.result_int(), c.status) << c.range;
    EXPECT_EQ(response.body_bytes(), c.body) << c.range;
    // An absent field reads as empty, so an empty expectation also checks that a full answer has
    // no Content-Range.
    EXPECT_EQ(response[bhttp::field::content_range], c.content_range) << c.range;
  }
  // An empty file has no byte 0, so even an open range from the start cannot be satisfied.
  const Response empty = get("/empty.txt", {{"range", "bytes=0-"}});
  EXPECT_EQ(empty.result(), bhttp::status::range_not_satisfiable);
  EXPECT_EQ(empty[bhttp::field::content_range], "bytes */0");
}

TEST_P(StaticFiles, NonRegularFilesAre404) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // handler that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "static/pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(get("/pipe.txt").result(), bhttp::status::not_found);
}

TEST_P(StaticFiles, DirectoryMayBeASymlinkAndMayBeMissing) {
  fs::create_directory_symlink(dir_ / "static", dir_ / "linked");
  const Handler linked = static_files(dir_ / "linked");
  EXPECT_EQ(test::sent_body(test::call(linked, verb::get, "/sub/page.txt")), "page");

  // Building the handler must not fail when the directory is absent; each request answers 404
  // instead. "/sub" is included because it redirects when the directory exists.
  const Handler missing = static_files(dir_ / "nowhere");
  for (const char* target : {"/", "/index.html", "/sub"}) {
    const Response response = test::call(missing, verb::get, target);
    EXPECT_EQ(response.result(), bhttp::status::not_found) << target;
    EXPECT_EQ(response.body_bytes(), "");
  }
}

TEST_P(StaticFiles, AnswersCarryTheSecurityHeadersAsFallback) {
  Router router;
  router.fallback(handler_).layer(security_headers("https://avatars.example"));
  const Handler root = router.into_handler();
  // One target for each kind of answer: a file with 200, a 404 and a 307 redirect.
  for (const char* target : {"/", "/missing", "/sub"}) {
    const Response response = test::call(root, verb::get, target);
    EXPECT_EQ(response.count(bhttp::field::cache_control), 1u) << target;
    EXPECT_EQ(response[bhttp::field::cache_control], "no-store") << target;
    EXPECT_EQ(response["referrer-policy"], "no-referrer") << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Caching, StaticFiles, ::testing::Values(Caching::off, Caching::warm),
                         [](const auto& param_info) {
                           // Becomes the end of the test's name, as in
                           // Caching/StaticFiles.ByteRanges/Warm, and may hold only letters,
                           // digits and underscores.
                           return std::string(param_info.param == Caching::off ? "Off" : "Warm");
                         });

// What is served after a file changes on disk, with the cache that the server
// uses and one that keeps files at once.
TEST(StaticFileCache, AChangedFileIsServedNewOnTheNextRequest) {
  // One settle time the file cannot outlive during the test, one it outlives
  // before the first request.
  const std::chrono::milliseconds shortest(30);
  // With one hour the file is never old enough to be kept, so each answer comes from the disk.
  // With 30 ms it is kept before the first change, and the checks below then show that a kept copy
  // does not hide a newer file.
  for (const auto settle : {std::chrono::milliseconds(std::chrono::hours(1)), shortest}) {
    SCOPED_TRACE(settle.count());
    test::TempDir dir;
    const fs::path file = dir / "page.txt";
    test::write_file(file, "version-1");
    auto cache = std::make_shared<FileCache>(FileCacheOptions{.settle = settle});
    const Handler handler = static_files(dir.path(), cache);
    auto body = [&] { return test::sent_body(test::call(handler, verb::get, "/page.txt")); };

    // Past the settle time the file is kept; within it, it is not.
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    // The later of the modification and the status change time, as a duration since the epoch.
    // Both count because the modification time can be set back while the status change time
    // cannot.
    const auto changed = std::max(std::chrono::seconds(written.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(written.st_mtim.tv_nsec),
                                  std::chrono::seconds(written.st_ctim.tv_sec) +
                                      std::chrono::nanoseconds(written.st_ctim.tv_nsec));
    // Twice the shorter settle time, so 60 ms after the last change: clearly past 30 ms and far
    // short of an hour.
    ASSERT_TRUE(test::eventually([&] {
      return std::chrono::system_clock::now().time_since_epoch() > changed + 2 * shortest;
    }));
    ASSERT_EQ(body(), "version-1");
    const std::size_t kept = cache->bytes();
    // Checks the premise of each round: the cache holds something with the short settle time and
    // nothing with the long one.
    EXPECT_EQ(kept > 0, settle == shortest);

    // Rewritten in place with the same size and the same modification time.
    struct stat before {};
    // Taken before the rewrite, so that the old times can be put back onto the new content.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    test::write_file(file, "version-2");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Size and modification time now match the kept version again. The status change time still
    // moves, as utimensat cannot set it, so a cache that compared only the first two would serve
    // "version-1" here.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(body(), "version-2");

    // Replaced by another file of the same size and time, renamed over it.
    test::write_file(dir / "next.txt", "version-3");
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "next.txt").c_str(), times, 0), 0);
    // The rename puts a different inode under the same path, again with the old size and
    // modification time.
    fs::rename(dir / "next.txt", file);
    EXPECT_EQ(body(), "version-3");

    // A kept copy must not outlive its file: the path has to be looked up on each request.
    fs::remove(file);
    EXPECT_EQ(test::call(handler, verb::get, "/page.txt").result(), bhttp::status::not_found);
  }
}

TEST(StaticFileCache, StaysWithinItsBoundAndKeepsTheRecentlyUsed) {
  test::TempDir dir;
  const std::string body(400, 'x');
  for (int i = 0; i < 10; ++i) test::write_file(dir / ("f" + std::to_string(i)), body);
  test::write_file(dir / "big", std::string(600, 'y'));
  // An entry is charged for its body and its path. With a path of p bytes, two entries take 800 +
  // 2p and fit into 1000 + 2p, while three take 1200 + 3p and do not. Writing the bound in terms
  // of p makes the test independent of the length of the temporary directory's name.
  const FileCacheOptions options{.max_bytes = 1000 + 2 * (dir / "f0").native().size(),
                                 .max_file_bytes = 500,
                                 .settle = std::chrono::seconds(0)};
  auto cache = std::make_shared<FileCache>(options);
  const Handler handler = static_files(dir.path(), cache);

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      const Response response = test::call(handler, verb::get, "/f" + std::to_string(i));
      ASSERT_EQ(response.body_bytes(), body);
      // Checked after each request and not only at the end, so that an overshoot during eviction
      // is seen too.
      EXPECT_LE(cache->bytes(), options.max_bytes);
    }
  }
  // Two files fit; the two used last are the ones held.
  EXPECT_EQ(cache->bytes(), 2 * (400 + (dir / "f0").native().size()));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "f9").c_str(), &info), 0);
  // find is given the file's current status besides its path. Each round ends with f8 and f9, so
  // f9 must still be held and f0 must have been pushed out.
  EXPECT_NE(cache->find((dir / "f9").native(), info), nullptr);
  ASSERT_EQ(::stat((dir / "f0").c_str(), &info), 0);
  EXPECT_EQ(cache->find((dir / "f0").native(), info), nullptr);

  // A file over the per-file limit is served but never held.
  const std::size_t held = cache->bytes();
  // The 600 bytes would fit the total bound of more than 1000, so it is the per-file limit of 500
  // that keeps this file out. Adding it would also have changed the held size checked next.
  EXPECT_EQ(test::sent_body(test::call(handler, verb::get, "/big")), std::string(600, 'y'));
  EXPECT_EQ(cache->bytes(), held);
}

// An answer from the cache references the kept bytes instead of copying
// them, and keeps them alive after the cache has let them go.
TEST(StaticFileCache, AnswersShareTheKeptBytes) {
  test::TempDir dir;
  const fs::path file = dir / "page.txt";
  const std::string version_1(5000, '1');
  test::write_file(file, version_1);
  auto cache = std::make_shared<FileCache>(FileCacheOptions{.settle = std::chrono::seconds(0)});
  const Handler handler = static_files(dir.path(), cache);

  const Response first = test::call(handler, verb::get, "/page.txt");  // read, then kept
  const Response second = test::call(handler, verb::get, "/page.txt");
  Request range_request =
      test::make_request(verb::get, "/page.txt", {}, {{"range", "bytes=10-19"}});
  const Response range = test::call(handler, range_request);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Looks up the entry that the answers are expected to share. Holding it here keeps the old bytes
  // alive for the comparisons, even after the cache has dropped them.
  const std::shared_ptr<const CachedFile> kept = cache->find(file.native(), info);
  ASSERT_NE(kept, nullptr);
  for (const Response* response : {&first, &second}) {
    EXPECT_TRUE(response->body().empty());
    // Equal addresses, not just equal content: this is what proves that nothing was copied. It
    // holds for the first answer too, although that one was read from the disk.
    EXPECT_EQ(response->body_bytes().data(), kept->body.data());
    EXPECT_EQ(response->body_bytes().size(), version_1.size());
  }
  EXPECT_EQ(range.result(), bhttp::status::partial_content);
  // The range points into the same buffer, 10 bytes in; "bytes=10-19" includes both ends and so
  // has 10 bytes.
  EXPECT_EQ(range.body_bytes().data(), kept->body.data() + 10);
  EXPECT_EQ(range.body_bytes().size(), 10u);
  // The count is exact, so `first`, `second` and `range` must all still be alive and nothing else
  // may keep a reference to the entry.
  EXPECT_EQ(kept.use_count(), 5);  // the cache, `kept` and the three answers

  // A new version pushes the old one out of the cache; the answers made from
  // it still hold it whole.
  test::write_file(file, std::string(5000, '2'));
  EXPECT_EQ(test::sent_body(test::call(handler, verb::get, "/page.txt")), std::string(5000, '2'));
  // One fewer than before, as the cache has let go of the old version. The temporary answer just
  // made refers to the new one and does not count here.
  EXPECT_EQ(kept.use_count(), 4);
  EXPECT_EQ(second.body_bytes(), version_1);
}

// <tmp>/secret.txt and <tmp>/outside/ beside <tmp>/static/, whose links point
// into and out of it; served through the directory and through a link to it,
// with no cache and with one that keeps files at once.
TEST(StaticFileLinks, LinksAreFollowedOnlyWhileTheyStayInside) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", kSecret);
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside/secret.txt", kSecret);
  fs::create_directories(dir / "static/sub");
  test::write_file(dir / "static/page.txt", "page");
  test::write_file(dir / "static/sub/index.html", "sub home");
  const fs::path links = dir / "static";
  // A relative link is resolved from the directory that holds it. "../page.txt" inside sub
  // therefore stays within static, while "../secret.txt" directly in static leaves it, and from
  // sub it takes "../../secret.txt" to get out.
  fs::create_symlink("page.txt", links / "same.txt");
  fs::create_symlink("../page.txt", links / "sub/up.txt");
  fs::create_directory_symlink("sub", links / "to_sub");
  fs::create_symlink("../secret.txt", links / "out.txt");
  fs::create_symlink(dir / "secret.txt", links / "abs_out.txt");
  fs::create_symlink("../../secret.txt", links / "sub/out.txt");
  fs::create_symlink("nothing.txt", links / "dangling.txt");
  // Points at itself, so it can never be resolved; the client gets the same 404 as for a missing
  // file.
  fs::create_symlink("loop.txt", links / "loop.txt");
  fs::create_directory_symlink("../outside", links / "outdir");
  fs::create_directory_symlink(dir / "outside", links / "abs_outdir");
  fs::create_directory_symlink("..", links / "up");
  // The served directory may itself be reached through a link. Only links met below it are held to
  // the rule.
  fs::create_directory_symlink(dir / "static", dir / "linked");

  struct Case {
    const char* target;
    unsigned status;
    std::string body;
  };
  // A directory link that stays inside behaves like a directory, so "/to_sub" redirects with 307.
  // The same request for a link that leads out gives 404, with or without a trailing slash.
  const Case cases[] = {
      {"/page.txt", 200, "page"},
      {"/same.txt", 200, "page"},
      {"/sub/up.txt", 200, "page"},
      {"/to_sub/", 200, "sub home"},
      {"/to_sub", 307, ""},
      {"/out.txt", 404, ""},
      {"/abs_out.txt", 404, ""},
      {"/sub/out.txt", 404, ""},
      {"/dangling.txt", 404, ""},
      {"/loop.txt", 404, ""},
      {"/outdir/secret.txt", 404, ""},
      {"/outdir/", 404, ""},
      {"/outdir", 404, ""},  // not redirected: nothing says it exists
      {"/abs_outdir/secret.txt", 404, ""},
      {"/up/secret.txt", 404, ""},
      {"/up/outside/secret.txt", 404, ""},
  };
  // Four setups in all: the directory or the link to it, each without and with a cache. The
  // expectations are the same, so neither choice may change what can be reached.
  for (const char* root : {"static", "linked"}) {
    for (const bool cached : {false, true}) {
      auto cache =
          cached ? std::make_shared<FileCache>(FileCacheOptions{.settle = std::chrono::seconds(0)})
                 : nullptr;
      const Handler handler = static_files(dir / root, cache);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(root) + (cached ? " cached " : " ") + c.target);
        // Twice: the second answer may come from the cache.
        for (int round = 0; round < 2; ++round) {
          const Response response = test::call(handler, verb::get, c.target);
          EXPECT_EQ(response.result_int(), c.status);
          EXPECT_EQ(test::sent_body(response), c.body);
        }
      }
    }
  }
}

TEST(StaticFileLinks, AKeptFileReplacedByALinkOutIs404AtOnce) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", std::string(kSecret.size() + 1, 's'));
  fs::create_directories(dir / "static");
  test::write_file(dir / "static/page.txt", "page");
  auto cache = std::make_shared<FileCache>(FileCacheOptions{.settle = std::chrono::seconds(0)});
  const Handler handler = static_files(dir / "static", cache);
  ASSERT_EQ(test::sent_body(test::call(handler, verb::get, "/page.txt")), "page");
  // Without a kept copy the rest would prove nothing: the danger tested is a cache hit that skips
  // the check on where the path now leads.
  ASSERT_GT(cache->bytes(), 0u);

  fs::remove(dir / "static/page.txt");
  fs::create_symlink("../secret.txt", dir / "static/page.txt");
  const Response response = test::call(handler, verb::get, "/page.txt");
  // Neither the old "page" from memory nor the file behind the link may be served.
  EXPECT_EQ(response.result(), bhttp::status::not_found);
  EXPECT_EQ(test::sent_body(response), "");
}

// The product alone repeats every 256 bytes, so i / 4096 shifts each block by one: byte 0 is 0,
// byte 1 is 131 and byte 4096 is 1. A block read from the offset of its neighbour therefore does
// not compare equal. The whole pattern repeats after 256 blocks.
std::string byte_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

// A body over the cache's per-file limit is handed to the connection as an
// open file, never read into memory, and never kept.
TEST(StaticFileStreaming, BodiesOverThePerFileLimitStayInTheFile) {
  test::TempDir dir;
  // Read from the defaults, but the case "range up to the limit" writes it out as bytes 0-1048575.
  // A new default needs a new literal there.
  const std::size_t limit = FileCacheOptions{}.max_file_bytes;
  // The extra 5 bytes make the size no multiple of the limit, so the last piece read is a short
  // one.
  const std::string big = byte_pattern(3 * limit + 5);
  test::write_file(dir / "big.bin", big);
  test::write_file(dir / "small.txt", "small");
  auto cache = std::make_shared<FileCache>(FileCacheOptions{.settle = std::chrono::seconds(0)});
  // Taken from a handler without a cache and used with both handlers below, so the tag must not
  // depend on the cache.
  const std::string etag{
      test::call(static_files(dir.path(), nullptr), verb::get, "/big.bin")[bhttp::field::etag]};

  struct Case {
    const char* name;
    verb method;
    Headers headers;
    unsigned status;
    std::size_t first;
    std::size_t length;  // of the body the answer stands for
    bool streamed;
  };
  // What counts is the length of the part to be sent, not the size of the file. Bytes 100-2000099
  // are 2000000 bytes, more than the limit, and are streamed; a range of exactly the limit is
  // still read into memory, and so are the last 10 bytes.
  const Case cases[] = {
      {"whole file", verb::get, {}, 200, 0, big.size(), true},
      {"HEAD", verb::head, {}, 200, 0, big.size(), true},
      {"long range", verb::get, {{"range", "bytes=100-2000099"}}, 206, 100, 2000000, true},
      {"range up to the limit", verb::get, {{"range", "bytes=0-1048575"}}, 206, 0, limit, false},
      {"short suffix", verb::get, {{"range", "bytes=-10"}}, 206, big.size() - 10, 10, false},
      {"not modified", verb::get, {{"if-none-match", etag}}, 304, 0, 0, false},
  };
  // The limit applies without a cache as well, so both rounds expect the same split between memory
  // and file.
  for (const auto& [cache_name, handler_cache] :
       {std::pair{"no cache", std::shared_ptr<FileCache>{}}, std::pair{"cache", cache}}) {
    const Handler handler = static_files(dir.path(), handler_cache);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cache_name) + ": " + c.name);
      Request request = test::make_request(c.method, "/big.bin", {}, c.headers);
      const Response response = test::call(handler, request);
      EXPECT_EQ(response.result_int(), c.status);
      // Fatal on a mismatch, because the checks below dereference the file pointer.
      ASSERT_EQ(response.file != nullptr, c.streamed);
      if (c.status == 304) continue;
      EXPECT_EQ(response[bhttp::field::content_length], std::to_string(c.length));
      if (c.streamed) {
        EXPECT_EQ(response.body_bytes().size(), 0u);
        EXPECT_EQ(response.file->size(), c.length);
      }
      // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of binary data.
      EXPECT_TRUE(test::sent_body(response) == big.substr(c.first, c.length));
    }
  }
  // Nothing of the big file was kept; the small one next to it was.
  EXPECT_EQ(cache->bytes(), 0u);
  // A new handler on the same cache: it shows that the cache does keep files, so the zero above
  // comes from the limit.
  EXPECT_EQ(test::sent_body(test::call(static_files(dir.path(), cache), verb::get, "/small.txt")),
            "small");
  EXPECT_GT(cache->bytes(), 0u);
}

// Each answer being streamed holds a descriptor; a client cannot make the
// server hold more than the bound, and a freed one serves the next.
TEST(StaticFileStreaming, OpenFileBodiesAreBounded) {
  test::TempDir dir;
  // One byte over the limit is the smallest body that is streamed.
  const std::string big = byte_pattern(FileCacheOptions{}.max_file_bytes + 1);
  test::write_file(dir / "big.bin", big);
  const Handler handler = static_files(dir.path(), nullptr);
  // The count is static and shared by all handlers, so the sums below hold only if no earlier
  // answer still has a file open.
  ASSERT_EQ(FileBody::open_count(), 0u);

  auto from = [&](const char* peer) {
    Request request = test::make_request(verb::get, "/big.bin");
    request.peer = boost::asio::ip::make_address(peer);
    request.client = request.peer;
    return test::call(handler, request);
  };

  // One client holds at most its share, local ones included; the others
  // still get theirs.
  std::vector<Response> held;
  // The answers are stored because a descriptor is given back when the Response that holds it goes
  // away.
  for (std::size_t i = 0; i < max_open_file_bodies_per_address; ++i) {
    held.push_back(from("127.0.0.2"));
    ASSERT_NE(held.back().file, nullptr) << i;
  }
  EXPECT_EQ(from("127.0.0.2").result(), bhttp::status::service_unavailable);
  const char* others[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
  // Fills the total bound from three other addresses in turn. This works only while the total is
  // at most four times the share per address, or one of the three would be refused first.
  for (std::size_t i = held.size(); i < max_open_file_bodies; ++i) {
    held.push_back(from(others[i % 3]));
    ASSERT_NE(held.back().file, nullptr) << i;
  }
  EXPECT_EQ(FileBody::open_count(), max_open_file_bodies);
  // This address holds nothing yet, so the refusal comes from the total bound and not from its own
  // share. The count checked afterwards shows that a refused request leaves no descriptor behind.
  const Response refused = from("198.51.100.1");
  EXPECT_EQ(refused.result(), bhttp::status::service_unavailable);
  EXPECT_EQ(refused.file, nullptr);
  EXPECT_EQ(FileBody::open_count(), max_open_file_bodies);

  // Frees exactly one place, which the same address that was just refused can then use.
  held.pop_back();
  const Response served = from("198.51.100.1");
  EXPECT_EQ(served.result(), bhttp::status::ok);
  EXPECT_TRUE(test::sent_body(served) == big);
  held.clear();
  EXPECT_EQ(FileBody::open_count(), 1u);  // `served`
}

// The last extension decides, whatever its case: "app.js.map" is typed by ".map". A leading dot as
// in ".hidden" starts a name and not an extension, and the dot in "dir.d/file" belongs to the
// directory, so both get the default type.
TEST(Mime, TypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c :
       {Case{"a.html", "text/html; charset=utf-8"}, Case{"A.HTML", "text/html; charset=utf-8"},
        Case{"a.mjs", "text/javascript; charset=utf-8"}, Case{"a.json", "application/json"},
        Case{"a.svg", "image/svg+xml"}, Case{"a.png", "image/png"}, Case{"a.jpg", "image/jpeg"},
        Case{"a.gif", "image/gif"}, Case{"a.webp", "image/webp"},
        Case{"favicon.ico", "image/x-icon"}, Case{"a.woff2", "font/woff2"},
        Case{"app.js.map", "application/json"}, Case{"a.wasm", "application/wasm"},
        Case{"README", "application/octet-stream"}, Case{".hidden", "application/octet-stream"},
        Case{"dir.d/file", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace varnhold::http
