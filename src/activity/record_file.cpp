#include "activity/record_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "activity/schema.hpp"
#include "core/files.hpp"
#include "core/time.hpp"

namespace varnhold::activity {

namespace fs = std::filesystem;

namespace {

// A missing file is made empty and owner-only here, so the database (and the
// -wal and -shm that SQLite creates with the database's mode) never exists
// with wider permissions, whatever the umask.
Result<void> create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    const std::error_code ec = errno_code();
    return fail(path.string() + ": " + ec.message(), ec);
  }
  ::close(fd);
  return {};
}

Result<void> configure(sqlite::Database& db, std::optional<std::int64_t> max_page_count) {
  // WAL: readers never wait for the writer, and a commit is one append.
  // NORMAL: a commit is not synced; a checkpoint is. A killed process loses
  // nothing committed; a power loss may lose the last commits.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA journal_size_limit = 8388608"}) {
    if (auto done = db.exec(pragma); !done) return done;
  }
  if (max_page_count) {
    if (auto done = db.exec(fmt::format("PRAGMA max_page_count = {}", *max_page_count)); !done) {
      return done;
    }
  }
  return {};
}

// One attempt: create if missing, open, check, migrate (the schema, with its
// auto-vacuum mode, exists before the file turns to WAL), configure.
Result<sqlite::Database> open_once(const fs::path& path,
                                   std::optional<std::int64_t> max_page_count) {
  if (auto created = create_private_file(path); !created) return std::unexpected(created.error());
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
  if (!db) return db;
  if (auto waits = db->exec("PRAGMA busy_timeout = 5000"); !waits) {
    return std::unexpected(waits.error());
  }
  if (auto checked = check_readable(*db); !checked) return std::unexpected(checked.error());
  if (auto migrated = migrate(*db); !migrated) return std::unexpected(migrated.error());
  if (auto configured = configure(*db, max_page_count); !configured) {
    return std::unexpected(configured.error());
  }
  return db;
}

Result<void> rename_if_present(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(from.string() + ": " + ec.message(), ec);
  }
  return {};
}

}  // namespace

fs::path corrupt_name(const fs::path& path, std::int64_t now_ms) {
  return fs::path(path.string() + ".corrupt-" + compact_utc(now_ms / 1000));
}

Result<OpenedFile> open_record_file(const fs::path& path, std::int64_t now_ms,
                                    std::optional<std::int64_t> max_page_count) {
  // SQLite deletes a -wal and -shm it finds useless when its connection
  // closes, a damaged file's among them: a second name for each, made before
  // it opens anything, keeps them for moving aside.
  const std::array<const char*, 2> suffixes = {"-wal", "-shm"};
  auto kept = [&path](const char* suffix) { return fs::path(path.string() + ".opening" + suffix); };
  for (const char* suffix : suffixes) {
    std::error_code ec;
    fs::remove(kept(suffix), ec);
    fs::create_hard_link(fs::path(path.string() + suffix), kept(suffix), ec);
  }
  auto forget_kept = [&] {
    for (const char* suffix : suffixes) {
      std::error_code ec;
      fs::remove(kept(suffix), ec);
    }
  };

  auto db = open_once(path, max_page_count);
  if (db) {
    forget_kept();
    return OpenedFile{std::move(*db), std::nullopt, {}};
  }
  if (!sqlite::is_corrupt(db.error())) {
    forget_kept();
    return std::unexpected(db.error());
  }

  // The failed attempt's connection is closed by now: nothing holds the file.
  const std::string damage = db.error().message;
  fs::path target = corrupt_name(path, now_ms);
  for (int n = 2; fs::exists(target) && n < 100; ++n) {
    target = fs::path(corrupt_name(path, now_ms).string() + "-" + std::to_string(n));
  }
  for (const char* suffix : suffixes) {
    const fs::path current(path.string() + suffix);
    const fs::path moved(target.string() + suffix);
    std::error_code ec;
    if (fs::exists(kept(suffix), ec)) {
      // The kept name is the file as it was; whatever is at the usual name
      // now is that file or SQLite's leftover of it.
      if (auto renamed = rename_if_present(kept(suffix), moved); !renamed) {
        return std::unexpected(renamed.error());
      }
      fs::remove(current, ec);
    } else if (auto renamed = rename_if_present(current, moved); !renamed) {
      return std::unexpected(renamed.error());
    }
  }
  if (auto moved = rename_if_present(path, target); !moved) return std::unexpected(moved.error());

  auto fresh = open_once(path, max_page_count);
  if (!fresh) return std::unexpected(fresh.error());
  return OpenedFile{std::move(*fresh), target, damage};
}

Result<sqlite::Database> open_record_reader(const fs::path& path) {
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY);
  if (!db) return db;
  if (auto done = db->exec("PRAGMA busy_timeout = 2000"); !done) {
    return std::unexpected(done.error());
  }
  return db;
}

}  // namespace varnhold::activity
