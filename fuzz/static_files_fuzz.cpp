// libFuzzer target: the static-file service (http/static_files): the path
// mapping, Range, If-Range, If-None-Match, If-Modified-Since and the HTTP
// date reader.
//
// Input lines: request target, Range, If-Range, If-None-Match,
// If-Modified-Since, then an optional line of 8 bytes read as a time. In the
// validator lines, ETAG and LASTMOD stand for the file's own validators, so
// that the fuzzer reaches 304 and If-Range without guessing them.
//
// Checked: a mapped path has no "..", ".", empty or separator-holding
// component and, joined to the root, stays under it lexically; every body
// served is exactly the mapped file (never the file placed next to the root),
// or the slice of it named by Content-Range, whose first <= last < size; 416
// says "bytes */<size>"; 304 only when If-None-Match names the ETag (or "*"),
// or without it when If-Modified-Since is at or after Last-Modified; a
// redirect stays on this origin; http_date and parse_http_date round-trip.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/time.hpp"
#include "fuzz_common.hpp"
#include "http/static_files.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vh = varnhold::http;
using varnhold_fuzz::field;

// Callers rely on this not returning: they use optionals and iterators straight after the check
// that guards them.
[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("static_files_fuzz", what, detail);
}

// Written into the files outside the root and into none inside it, so finding it in a response
// body shows that the service left the root.
constexpr std::string_view kSecret = "OUTSIDE-THE-ROOT";

// The served root lies one level below base, which leaves room beside it for files that must not
// be served. Removing base removes both.
struct Tree {
  fs::path base;
  fs::path root;
};

// Filled in once by LLVMFuzzerInitialize, then read for each input, so no check may run before the
// initializer.
Tree& tree() {
  static Tree t;
  return t;
}

void remove_tree() {
  std::error_code ignored;
  // The error_code overload is used because this runs at exit, where an escaping exception would
  // end the process through std::terminate.
  fs::remove_all(tree().base, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its output, so a full disk may show only at the flush. A short file would
  // otherwise make later comparisons misleading.
  if (!out.flush()) die("cannot write", path.native());
}

// A file that cannot be opened gives nullopt, which callers must keep apart from the empty string
// of an empty file.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The validators the service computes, for the ETAG and LASTMOD stand-ins.
struct Validators {
  std::string etag;
  std::string last_modified;
};

std::optional<Validators> validators_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::uint64_t ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  // Two quotes, a dash and two numbers of up to 16 hex digits make 35 characters, so n always fits
  // the buffer.
  char etag[48];
  const int n =
      std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(ns),
                    static_cast<unsigned long long>(info.st_size));
  return Validators{std::string(etag, static_cast<std::size_t>(n)),
                    varnhold::http_date(info.st_mtim.tv_sec)};
}

void replace_all(std::string& text, std::string_view word, const std::string& real) {
  // The search goes on behind the inserted text, so a replacement that contained the word could
  // not loop forever.
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + real.size())) {
    text.replace(at, word.size(), real);
  }
}

std::string substitute(std::string_view text, const std::optional<Validators>& v) {
  std::string out(text);
  // Without a file there are no validators, and the words ETAG and LASTMOD go to the service
  // literally.
  if (v) {
    replace_all(out, "ETAG", v->etag);
    replace_all(out, "LASTMOD", v->last_modified);
  }
  return out;
}

// The path below the root that the service will open, or none when refused.
std::optional<fs::path> check_mapping(std::string_view raw_path) {
  // A refusal by the service's own mapping is a valid outcome; check_response then demands a 404
  // for it.
  const auto components = vh::static_path_components(raw_path);
  if (!components) return std::nullopt;
  fs::path mapped = tree().root;
  for (const std::string& c : *components) {
    // A separator would turn one component into several, and a NUL would cut the path short where
    // it is passed on as a C string.
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
        c.find('\\') != std::string::npos || c.find('\0') != std::string::npos) {
      die("a mapped component that could move elsewhere", c);
    }
    mapped /= c;
  }
  // Normalizing is purely lexical and follows no symbolic links, so it shows where the text of the
  // path leads.
  const fs::path normal = mapped.lexically_normal();
  // Paths are compared component by component. As strings, "/x/rootsibling" starts with "/x/root";
  // as components, "rootsibling" differs from "root" and root_end stops early.
  auto [root_end, unused] =
      std::mismatch(tree().root.begin(), tree().root.end(), normal.begin(), normal.end());
  (void)unused;
  if (root_end != tree().root.end()) die("a mapped path outside the root", normal.native());
  for (const auto& part : normal.lexically_relative(tree().root)) {
    if (part == "..") die("a mapped path that climbs", normal.native());
  }
  return mapped;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "12x" is refused, as are an empty text, a sign and a value above 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Works out the expected answer again from the files on disk and the headers sent, then holds the
// response to it by status. An empty range, inm or ims means that the header was absent.
void check_response(const vh::Response& response, const std::optional<fs::path>& mapped,
                    bool directory_form, const std::string& range, const std::string& inm,
                    const std::string& ims) {
  // Comes before the switch so that it covers every status, error pages included.
  if (response.body().find(kSecret) != std::string::npos) die("served a file outside the root");
  const unsigned status = response.result_int();
  if (!mapped && status != 404) die("a refused path is not 404");
  // The empty path for a refused mapping is never read, since the line above lets only a 404
  // through and that case opens no file.
  const fs::path file = mapped ? (directory_form ? *mapped / "index.html" : *mapped) : fs::path{};
  switch (status) {
    case 200: {
      const auto content = read_file(file);
      if (!content || *content != response.body()) die("200 with other bytes than the file");
      break;
    }
    case 206: {
      if (range.empty()) die("206 without a Range header");
      const std::string_view cr = response[vh::bhttp::field::content_range];
      const auto dash = cr.find('-');
      const auto slash = cr.find('/');
      if (!cr.starts_with("bytes ") || dash == std::string_view::npos ||
          slash == std::string_view::npos || slash < dash) {
        die("malformed Content-Range", cr);
      }
      // In "bytes 0-9/1000" the dash is at 7 and the slash at 9, so the three pieces are "0", "9"
      // and "1000".
      const auto first = number(cr.substr(6, dash - 6));
      const auto last = number(cr.substr(dash + 1, slash - dash - 1));
      const auto size = number(cr.substr(slash + 1));
      // The last position is inclusive, so it must be below the size: a file of 1000 bytes ends at
      // 999.
      if (!first || !last || !size || *first > *last || *last >= *size) {
        die("a range outside the file", cr);
      }
      const auto content = read_file(file);
      if (!content || content->size() != *size) die("Content-Range names another size", cr);
      // The + 1 follows from the inclusive end: 0-9 is ten bytes. The order test above keeps the
      // subtraction from wrapping around.
      if (response.body() != content->substr(*first, *last - *first + 1)) {
        die("206 with other bytes than the range", cr);
      }
      break;
    }
    case 416: {
      if (range.empty()) die("416 without a Range header");
      const auto content = read_file(file);
      const std::string_view cr = response[vh::bhttp::field::content_range];
      if (!content || cr != "bytes */" + std::to_string(content->size())) {
        die("416 with a wrong Content-Range", cr);
      }
      break;
    }
    case 304: {
      const std::string_view etag = response[vh::bhttp::field::etag];
      if (!response.body().empty()) die("304 with a body");
      // If-None-Match takes precedence in HTTP, so the date is looked at only when that header is
      // absent.
      if (!inm.empty()) {
        // A substring search is enough to accept an ETag inside a list or behind a W/ prefix.
        if (trimmed(inm) != "*" && inm.find(etag) == std::string::npos) {
          die("304 though If-None-Match does not name the ETag", inm);
        }
      } else {
        const auto since = varnhold::parse_http_date(ims);
        const auto modified = varnhold::parse_http_date(response[vh::bhttp::field::last_modified]);
        // Equal times count as not modified, so a client that sends back the Last-Modified it was
        // given gets a 304.
        if (!since || !modified || *since < *modified) die("304 though modified since", ims);
      }
      break;
    }
    case 307: {
      const std::string_view location = response[vh::bhttp::field::location];
      // Browsers read "//host" as another host on the same scheme, and treat a backslash in second
      // place like a slash.
      if (!location.starts_with('/') || location.starts_with("//") || location.starts_with("/\\")) {
        die("a redirect that leaves the origin", location);
      }
      break;
    }
    case 404:
    case 405:
      break;
    // Anything else, such as a 500, is a finding, so a new status in the service needs a case
    // here.
    default:
      die("unexpected status", std::to_string(status));
  }
}

void check_dates(std::string_view ims, std::string_view raw_time) {
  if (const auto parsed = varnhold::parse_http_date(ims)) {
    // The times are compared, not the texts, so the input need not be spelled the way http_date
    // writes it.
    if (varnhold::parse_http_date(varnhold::http_date(*parsed)) != parsed)
      die("a date does not round-trip");
  }
  if (raw_time.size() >= 8) {
    std::int64_t t = 0;
    std::memcpy(&t, raw_time.data(), 8);
    // Years 1 to 9999: the four digits the format has.
    constexpr std::int64_t lo = -62135596800, span = 253402300799 - lo + 1;
    // Going through unsigned keeps the remainder from being negative whatever the eight bytes
    // hold. A raw 0 gives lo, the first second of year 1.
    t = lo +
        static_cast<std::int64_t>(static_cast<std::uint64_t>(t) % static_cast<std::uint64_t>(span));
    const std::string text = varnhold::http_date(t);
    if (varnhold::parse_http_date(text) != t) die("http_date does not read back", text);
  }
}

}  // namespace

// Runs once before the first input and builds the tree that the checks then only read. File times
// and sizes therefore stay the same between computing the validators and serving the request.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // /dev/shm is usually held in memory, which keeps the file reads of each run cheap; /tmp is the
  // fallback.
  std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  pattern += "/varnhold-static-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!::mkdtemp(pattern.data())) die("cannot create a work directory");
  tree().base = pattern;
  tree().root = tree().base / "root";
  // Registered after tree() was first called, so the handler runs before the static Tree is
  // destroyed and can still read its path.
  std::atexit(remove_tree);
  fs::create_directories(tree().root / "dir");
  // The name begins with "root" on purpose: a service that tested the root as a plain string
  // prefix would let this directory through.
  fs::create_directories(tree().base / "rootsibling");
  std::string text;
  // Neighbouring bytes differ, so a slice that is off by one is noticed: range 0-9 is "abcdefghij"
  // and 1-10 starts with "b".
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  write_file(tree().root / "a.txt", text);
  // Files of one byte and of none reach the edges of the range arithmetic, where the last position
  // is 0 or does not exist.
  write_file(tree().root / "one", "1");
  write_file(tree().root / "empty", "");
  write_file(tree().root / "dir" / "index.html", "<p>index</p>");
  write_file(tree().base / "secret.txt", kSecret);
  write_file(tree().base / "rootsibling" / "secret.txt", kSecret);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = varnhold_fuzz::lines(varnhold_fuzz::as_text(data, size));
  const std::string_view target = field(fields, 0);
  // The mapping takes the path alone. Without a '?' find gives npos and the whole target is kept.
  const std::string_view raw_path = target.substr(0, target.find('?'));
  const auto mapped = check_mapping(raw_path);
  const bool directory_form = raw_path.ends_with('/');
  std::optional<Validators> v;
  // A trailing slash stands for the index.html inside, so the validators must come from that file,
  // as in check_response.
  if (mapped) v = validators_of(directory_form ? *mapped / "index.html" : *mapped);
  const std::string range = substitute(field(fields, 1), v);
  const std::string if_range = substitute(field(fields, 2), v);
  const std::string inm = substitute(field(fields, 3), v);
  const std::string ims = substitute(field(fields, 4), v);
  check_dates(ims, field(fields, 5));

  vh::Request request;
  request.message.method(vh::bhttp::verb::get);
  request.message.target(target);
  // An empty input line leaves its header out altogether, so the fuzzer can also reach requests
  // without it.
  if (!range.empty()) request.message.set(vh::bhttp::field::range, range);
  if (!if_range.empty()) request.message.set(vh::bhttp::field::if_range, if_range);
  if (!inm.empty()) request.message.set(vh::bhttp::field::if_none_match, inm);
  if (!ims.empty()) request.message.set(vh::bhttp::field::if_modified_since, ims);

  const vh::Handler handler = vh::static_files(tree().root);
  asio::io_context ctx;
  std::optional<vh::Response> response;
  std::exception_ptr failure;
  // This only queues the coroutine; it runs inside ctx.run(), so the locals captured by reference
  // must outlive that call.
  asio::co_spawn(ctx, handler(request), [&](std::exception_ptr e, vh::Response r) {
    failure = e;
    response = std::move(r);
  });
  ctx.run();
  // run() returns once no work is left, so an empty response here means that the coroutine never
  // completed.
  if (failure || !response) die("the handler threw or never answered");
  // The header values as stored, which is what the service read.
  check_response(*response, mapped, directory_form,
                 std::string(request.message[vh::bhttp::field::range]),
                 std::string(request.message[vh::bhttp::field::if_none_match]),
                 std::string(request.message[vh::bhttp::field::if_modified_since]));
  return 0;
}
