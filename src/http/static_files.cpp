#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/blocking.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "http/file_body.hpp"
#include "http/file_cache.hpp"
#include "http/limits.hpp"
#include "http/mime.hpp"
#include "http/open_beneath.hpp"
#include "http/router.hpp"

namespace varnhold::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What serving needs to know about the request.
struct FileRequest {
  fs::path root;
  fs::path target;                     // root/relative: the cache's key
  std::string relative;                // opened beneath the root; "." is the root itself
  std::uint64_t whole_read_limit = 0;  // a body over it is streamed from the file
  std::string file_name;               // for the content type
  bool is_directory_form = false;
  std::vector<std::string> components;  // decoded, for a redirect's Location
  std::string query;                    // with its '?', kept by a redirect
  std::string if_none_match;
  std::string if_modified_since;
  std::string range;
  std::string if_range;
  // The client's address group, which holds at most its share of streamed bodies.
  std::optional<boost::asio::ip::address> client;
};

// RFC 3986 pchar minus the percent sign: what a path segment may hold as it is.
std::string encode_component(std::string_view component) {
  return percent_encode(component, "-._~!$&'()*+,;=:@");
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view opaque_tag(std::string_view tag) {
  tag = text::trim_ows(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// If-None-Match uses the weak comparison: "W/" prefixes do not matter.
bool none_match_hits(std::string_view header, std::string_view etag) {
  if (text::trim_ows(header) == "*") return true;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    if (opaque_tag(header.substr(0, comma)) == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Range outcome: none = serve the whole file; a range; or unsatisfiable.
struct RangeDecision {
  bool use = false;
  bool unsatisfiable = false;
  ByteRange range;
};

RangeDecision decide_range(std::string_view header, std::uint64_t size) {
  header = text::trim_ows(header);
  if (header.size() < 6) return {};
  if (text::ascii_lower(header.substr(0, 6)) != "bytes=") return {};
  std::string_view ranges = text::trim_ows(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return {};  // several ranges: whole file
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = text::trim_ows(ranges.substr(0, dash));
  const std::string_view last_text = text::trim_ows(ranges.substr(dash + 1));
  if (first_text.empty()) {
    auto suffix = parse_u64(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.use = true, .unsatisfiable = true, .range = {}};
    const std::uint64_t length = std::min(*suffix, size);
    return {.use = true, .unsatisfiable = false, .range = {size - length, size - 1}};
  }
  auto first = parse_u64(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto parsed = parse_u64(last_text);
    if (!parsed || *parsed < *first) return {};
    last = std::min(*parsed, last);
  }
  if (*first >= size) return {.use = true, .unsatisfiable = true, .range = {}};
  return {.use = true, .unsatisfiable = false, .range = {*first, last}};
}

Result<std::string> read_span(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string data(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return fail("file shrank while being read");
    done += static_cast<std::uint64_t>(n);
  }
  return data;
}

bool is_not_found(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
         error == ENAMETOOLONG || error == EISDIR || error == EXDEV;
}

std::string redirect_location(const FileRequest& request) {
  // Rebuilt from the decoded components: a Location starting with "//" or
  // "/\" would name another host.
  std::string location = "/";
  for (const std::string& component : request.components) {
    location += encode_component(component);
    location += '/';
  }
  location += request.query;
  return location;
}

// The validators of one version of a file.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string etag;
  std::string last_modified;
};

FileFacts facts_of(const struct stat& info) {
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t mtime_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                 static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  char etag_buffer[48];
  const int etag_len = std::snprintf(etag_buffer, sizeof etag_buffer, "\"%llx-%llx\"",
                                     static_cast<unsigned long long>(mtime_ns),
                                     static_cast<unsigned long long>(facts.size));
  facts.etag.assign(etag_buffer, static_cast<std::size_t>(etag_len));
  facts.mtime = info.st_mtim.tv_sec;
  facts.last_modified = http_date(facts.mtime);
  return facts;
}

// What an answer reads of a file's version, without copying its validators:
// a cache hit answers from the kept strings.
struct FileView {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string_view etag;
  std::string_view last_modified;
};

FileView view_of(const FileFacts& facts) {
  return {.size = facts.size,
          .mtime = facts.mtime,
          .etag = facts.etag,
          .last_modified = facts.last_modified};
}

// The answer for one version of a regular file: 304, 416, 206 or 200.
// `fill(response, offset, length)` gives the response those bytes as its body
// (or its file body), or answers in its place with a status (500 when the
// file cannot be read, 503 when too many file bodies are open).
template <class Fill>
Response answer(const FileRequest& request, const FileView& facts, Fill&& fill) {
  auto with_validators = [&](Response response) {
    response.set(bhttp::field::etag, facts.etag);
    response.set(bhttp::field::last_modified, facts.last_modified);
    return response;
  };

  // If-None-Match decides alone when present; If-Modified-Since only without it.
  bool not_modified = false;
  if (!request.if_none_match.empty()) {
    not_modified = none_match_hits(request.if_none_match, facts.etag);
  } else if (!request.if_modified_since.empty()) {
    auto since = parse_http_date(request.if_modified_since);
    not_modified = since && facts.mtime <= *since;
  }
  if (not_modified) {
    Response response{bhttp::status::not_modified, 11};
    return with_validators(std::move(response));
  }

  RangeDecision range;
  if (!request.range.empty()) {
    const std::string_view if_range = text::trim_ows(request.if_range);
    const bool range_applies =
        if_range.empty() || if_range == facts.etag || if_range == facts.last_modified;
    if (range_applies) range = decide_range(request.range, facts.size);
  }
  if (range.use && range.unsatisfiable) {
    Response response = make_response(bhttp::status::range_not_satisfiable);
    response.set(bhttp::field::content_range, "bytes */" + std::to_string(facts.size));
    response.set(bhttp::field::accept_ranges, "bytes");
    return with_validators(std::move(response));
  }

  const std::uint64_t offset = range.use ? range.range.first : 0;
  const std::uint64_t length = range.use ? range.range.last - range.range.first + 1 : facts.size;
  Response response{range.use ? bhttp::status::partial_content : bhttp::status::ok, 11};
  if (const std::optional<bhttp::status> failed = fill(response, offset, length)) {
    return make_response(*failed);
  }
  response.set(bhttp::field::content_type, mime_type_for(request.file_name));
  response.set(bhttp::field::accept_ranges, "bytes");
  if (range.use) {
    response.set(bhttp::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                                  std::to_string(range.range.last) + "/" +
                                                  std::to_string(facts.size));
  }
  response.content_length(length);
  return with_validators(std::move(response));
}

// The body references the kept bytes and holds them for the answer's life:
// no copy per answer, and an entry evicted meanwhile stays whole until sent.
Response answer_from_memory(const FileRequest& request,
                            const std::shared_ptr<const CachedFile>& file) {
  const FileView facts{.size = file->body.size(),
                       .mtime = file->mtime,
                       .etag = file->etag,
                       .last_modified = file->last_modified};
  return answer(request, facts,
                [&](Response& response, std::uint64_t offset,
                    std::uint64_t length) -> std::optional<bhttp::status> {
                  response.shared_body = SharedBytes{
                      .owner = file, .bytes = std::string_view(file->body).substr(offset, length)};
                  return std::nullopt;
                });
}

// Runs on the blocking pool: opens, checks and reads the file, keeping it in
// `cache` (when given) if it qualifies and did not change while being read.
Response serve_file(const FileRequest& request, FileCache* cache) {
  // Opened anew for every request: the root may be a link that is repointed,
  // or a directory mounted later.
  UniqueFd root(::open(request.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return make_response(is_not_found(errno) ? bhttp::status::not_found
                                             : bhttp::status::internal_server_error);
  }
  // O_NONBLOCK keeps open() from waiting on a FIFO; regular files ignore it.
  UniqueFd fd(open_beneath(root.get(), request.relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return make_response(is_not_found(errno) ? bhttp::status::not_found
                                             : bhttp::status::internal_server_error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return make_response(bhttp::status::internal_server_error);
  }
  if (S_ISDIR(info.st_mode) && !request.is_directory_form) {
    Response redirect = make_response(bhttp::status::temporary_redirect);
    redirect.set(bhttp::field::location, redirect_location(request));
    return redirect;
  }
  if (!S_ISREG(info.st_mode)) {
    return make_response(bhttp::status::not_found);
  }

  FileFacts facts = facts_of(info);
  if (cache != nullptr && cache->admits(info)) {
    auto whole = read_span(fd.get(), 0, facts.size);
    struct stat after {};
    if (whole && ::fstat(fd.get(), &after) == 0 && same_file_version(info, after)) {
      auto file =
          std::make_shared<CachedFile>(CachedFile{.body = std::move(*whole),
                                                  .etag = std::move(facts.etag),
                                                  .last_modified = std::move(facts.last_modified),
                                                  .mtime = facts.mtime});
      cache->insert(request.target.native(), info, file);
      return answer_from_memory(request, file);
    }
    // Changed while being read: answered from the file as it is now, not kept.
    if (::fstat(fd.get(), &info) != 0) return make_response(bhttp::status::internal_server_error);
    facts = facts_of(info);
  }
  return answer(request, view_of(facts),
                [&](Response& response, std::uint64_t offset,
                    std::uint64_t length) -> std::optional<bhttp::status> {
                  if (length > request.whole_read_limit) {
                    response.file = FileBody::open(fd.release(), offset, length, request.client);
                    if (!response.file) return bhttp::status::service_unavailable;
                    return std::nullopt;
                  }
                  auto data = read_span(fd.get(), offset, length);
                  if (!data) return bhttp::status::internal_server_error;
                  response.body() = std::move(*data);
                  return std::nullopt;
                });
}

struct StaticRoot {
  fs::path dir;
  std::shared_ptr<FileCache> cache;  // none when caching is off
  std::uint64_t whole_read_limit;
};

asio::awaitable<Response> serve(std::shared_ptr<const StaticRoot> root, Request& request) {
  const bhttp::verb method = request.message.method();
  if (method != bhttp::verb::get && method != bhttp::verb::head) {
    co_return method_not_allowed("GET,HEAD");
  }
  const std::string_view raw_path = request.path();
  auto components = static_path_components(raw_path);
  if (!components) {
    co_return make_response(bhttp::status::not_found);
  }

  FileRequest file;
  file.root = root->dir;
  file.whole_read_limit = root->whole_read_limit;
  file.target = root->dir;
  for (const std::string& component : *components) {
    file.target /= component;
    if (!file.relative.empty()) file.relative += '/';
    file.relative += component;
  }
  file.is_directory_form = raw_path.ends_with('/');
  if (file.is_directory_form) {
    file.target /= "index.html";
    if (!file.relative.empty()) file.relative += '/';
    file.relative += "index.html";
    file.file_name = "index.html";
  } else {
    file.file_name = components->empty() ? std::string{} : components->back();
  }
  if (file.relative.empty()) file.relative = ".";
  file.components = std::move(*components);
  const std::string_view target = request.message.target();
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    file.query = target.substr(q);
  }
  file.if_none_match = std::string(request.message[bhttp::field::if_none_match]);
  file.if_modified_since = std::string(request.message[bhttp::field::if_modified_since]);
  file.range = std::string(request.message[bhttp::field::range]);
  file.if_range = std::string(request.message[bhttp::field::if_range]);
  file.client = address_group(request.client);

  // A hit costs one stat() on this thread, as a web server's open-file cache
  // does; everything else goes to the blocking pool.
  if (root->cache) {
    struct stat info {};
    if (::stat(file.target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (auto hit = root->cache->find(file.target.native(), info)) {
        co_return answer_from_memory(file, hit);
      }
    }
  }

  FileCache* cache = root->cache.get();
  auto job = [file = std::move(file), cache, root]() -> Result<Response> {
    return serve_file(file, cache);
  };
  Result<Response> result = co_await run_blocking(std::move(job));
  if (!result) {
    co_return make_response(bhttp::status::internal_server_error);
  }
  co_return std::move(*result);
}

}  // namespace

std::optional<std::vector<std::string>> static_path_components(std::string_view raw_path) {
  if (!raw_path.starts_with('/')) return std::nullopt;
  auto decoded = percent_decode(raw_path, false);
  if (!decoded || !text::is_utf8(*decoded)) return std::nullopt;
  std::vector<std::string> components;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    components.emplace_back(part);
  }
  return components;
}

Handler static_files(fs::path dir, std::shared_ptr<FileCache> cache) {
  // What the cache would never keep is streamed; without a cache, what it
  // would keep by default is read whole.
  const std::uint64_t limit = cache ? cache->max_file_bytes() : FileCacheOptions{}.max_file_bytes;
  auto shared =
      std::make_shared<const StaticRoot>(StaticRoot{std::move(dir), std::move(cache), limit});
  return [shared](Request& request) { return serve(shared, request); };
}

}  // namespace varnhold::http
