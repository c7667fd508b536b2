// libFuzzer target: the bytes as accounts_cache.json, read by AccountsStore::load.
//
// The list parser is file-local, so the input goes through the loader as at
// start-up: written to a file, read, parsed as a JSON array of CachedAccount.
// A load that succeeds is then written back by the store's own writer and
// loaded again. The second list must equal the first and a second write must
// give the same bytes; otherwise a cache the server accepted would change (or
// be lost) on its next write, and we abort.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/accounts_store.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using varnhold::AccountsStore;
using varnhold::Result;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "accounts_cache_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

fs::path& work_dir() {
  static fs::path dir;
  return dir;
}

void remove_work_dir() {
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
}

// tmpfs when there is one: every accepted input costs two fsync'd writes.
fs::path make_work_dir() {
  std::string base = "/tmp";
  if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    base = tmp;
  }
  std::string pattern = base + "/varnhold-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) die("cannot create a work directory", pattern);
  return pattern;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) die("cannot write the input file", path.native());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read back the cache file", path.native());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the store's current list back to its file through a Change.
asio::awaitable<Result<void>> write_back(AccountsStore& store) {
  AccountsStore::Change change = co_await store.begin_change();
  co_return co_await change.commit();
}

asio::awaitable<void> check(fs::path path) {
  auto first = co_await AccountsStore::load(path);
  if (!first) co_return;  // refusing the input is the reader doing its job
  const AccountsStore::List loaded = *first->snapshot();

  if (auto written = co_await write_back(*first); !written) {
    die("an accepted cache cannot be written back", written.error().message);
  }
  const std::string text = read_file(path);

  auto second = co_await AccountsStore::load(path);
  if (!second) die("the written cache is refused", second.error().message);
  if (*second->snapshot() != loaded) die("the written cache reads as another list", text);

  if (auto written = co_await write_back(*second); !written) {
    die("the reloaded cache cannot be written back", written.error().message);
  }
  if (read_file(path) != text) die("a second write gives other bytes", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work_dir() = make_work_dir();
  std::atexit(remove_work_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path path = work_dir() / "accounts_cache.json";
  write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, check(path), [&failure](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      die("exception escaped the loader", e.what());
    } catch (...) {
      die("unknown exception escaped the loader");
    }
  }
  return 0;
}
