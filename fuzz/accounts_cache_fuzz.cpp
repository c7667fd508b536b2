// libFuzzer target: the bytes as accounts_cache.json, read by AccountsStore::load.
//
// The list parser is file-local, so the input goes through the loader as at
// start-up: written to a file, read, parsed as a JSON array of CachedAccount.
// A load that succeeds is then written back by the store's own writer and
// loaded again. The second list must equal the first and a second write must
// give the same bytes; otherwise a cache the server accepted would change (or
// be lost) on its next write, and we abort.
//
// The same bytes are then loaded as with `seal_key_file` set to the fuzz key
// (the bytes 0x00, 0x01, ..., 0x1f; the seeds sealed_*.json hold values sealed
// with it). An accepted input, clear or sealed, must come out of that load as
// a file whose every secret field is sealed, that reads back as the same list
// with the key and without a further write, that is refused without the key
// (when it holds an account) and left untouched, and that `unseal` turns back
// into a clear file of the same list.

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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/accounts_store.hpp"
#include "accounts/cache_sealing.hpp"
#include "core/seal.hpp"
#include "signin/records.hpp"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using varnhold::AccountsStore;
using varnhold::CachedAccount;
using varnhold::CacheSealing;
using varnhold::Result;
using varnhold::SealKey;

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

asio::awaitable<void> check(fs::path path, bool& accepted) {
  auto first = co_await AccountsStore::load(path);
  if (!first) co_return;  // refusing the input is the reader doing its job
  accepted = true;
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

CacheSealing fuzz_sealing(bool unseal = false) {
  SealKey::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return CacheSealing{std::make_shared<const SealKey>(bytes), nullptr, unseal};
}

// Every secret field of every record in `text` has the sealed form.
bool all_sealed(std::string_view text) {
  auto records = varnhold::parse_record_list<CachedAccount>(text);
  if (!records) return false;
  for (const CachedAccount& r : *records) {
    for (const std::string* field : {&r.msa.data.access_token, &r.msa.data.refresh_token,
                                     &r.xbl.data.token, &r.mca.data.access_token}) {
      if (!varnhold::is_sealed(*field)) return false;
    }
  }
  return true;
}

asio::awaitable<void> check_sealed(fs::path path, bool clear_accepted) {
  // Named, never temporaries inside co_await (g++ 12 miscompiles some).
  const CacheSealing keyed = fuzz_sealing();
  const CacheSealing unsealing = fuzz_sealing(true);
  const CacheSealing none;
  auto first = co_await AccountsStore::load(path, keyed);
  if (!first) {
    // A clear file read without a key is sealed with one, never refused.
    if (clear_accepted) die("a cache accepted without a key is refused with one");
    co_return;  // a wrong key, altered, or not a cache at all
  }
  const AccountsStore::List loaded = *first->snapshot();
  const std::string sealed_at_load = read_file(path);
  if (!all_sealed(sealed_at_load)) die("a loaded file is not sealed", sealed_at_load);

  // Sealed afresh by the store's own writer.
  if (auto written = co_await write_back(*first); !written) {
    die("an accepted cache cannot be written back sealed", written.error().message);
  }
  const std::string text = read_file(path);
  if (!all_sealed(text)) die("a written file is not sealed", text);

  auto second = co_await AccountsStore::load(path, keyed);
  if (!second) die("the sealed cache is refused by its key", second.error().message);
  if (*second->snapshot() != loaded) die("the sealed cache reads as another list", text);
  if (second->write_count() != 0) die("a file sealed with the key was rewritten at load", text);

  auto keyless = co_await AccountsStore::load(path, none);
  if (keyless.has_value() != loaded.empty()) {
    die("a sealed cache without the key was not refused (or an empty one was)", text);
  }
  if (read_file(path) != text) die("a refused sealed cache was changed", text);

  auto unsealed = co_await AccountsStore::load(path, unsealing);
  if (!unsealed) die("unseal refused the sealed cache", unsealed.error().message);
  auto clear = co_await AccountsStore::load(path, none);
  if (!clear) die("the unsealed cache is refused without a key", clear.error().message);
  if (*clear->snapshot() != loaded) die("the unsealed cache reads as another list", text);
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
  bool accepted = false;
  asio::co_spawn(ctx, check(path, accepted), [&failure](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (!failure) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
    ctx.restart();
    asio::co_spawn(ctx, check_sealed(path, accepted),
                   [&failure](std::exception_ptr e) { failure = e; });
    ctx.run();
  }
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
