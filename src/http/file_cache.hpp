#pragma once
// Recently served static files, held in memory so that a hit costs one stat()
// and no read, open or hand-off to the blocking pool.
//
// - An entry is used only while the file's device, inode, size, modification
//   time and change time are exactly those it was read with (nanoseconds), so
//   a file replaced or rewritten on disk is served new on the very next
//   request.
// - A file changed within the last `settle` is not kept: two writes within one
//   tick of the file system's clock can leave all of those values equal, and
//   a file that has been still for longer than a tick cannot.
// - The bodies held never exceed `max_bytes` in all; a file over
//   `max_file_bytes` is never held. The least recently used entries go first.
// - Safe to use from several threads.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace varnhold::http {

struct FileCacheOptions {
  std::size_t max_bytes = 8 * 1024 * 1024;
  std::size_t max_file_bytes = 1024 * 1024;
  std::chrono::nanoseconds settle = std::chrono::seconds(1);
};

// A file's contents with the validators its answers carry.
struct CachedFile {
  std::string body;
  std::string etag;
  std::string last_modified;
  std::int64_t mtime = 0;  // seconds, for If-Modified-Since
};

// Whether two stats of one file show the same version of it.
bool same_file_version(const struct stat& a, const struct stat& b);

class FileCache {
 public:
  explicit FileCache(FileCacheOptions options = {});

  // The entry for `path` when `info` (a fresh stat of it) still matches.
  std::shared_ptr<const CachedFile> find(const std::string& path, const struct stat& info);

  // Whether a file with this stat would be kept at all (size and settle rule).
  bool admits(const struct stat& info) const;

  // Keeps `file`, read while the file's stat was `info`, unless !admits(info).
  void insert(const std::string& path, const struct stat& info,
              std::shared_ptr<const CachedFile> file);

  // The largest file it keeps.
  std::size_t max_file_bytes() const { return options_.max_file_bytes; }

  // The bytes held now: bodies plus paths.
  std::size_t bytes() const;

 private:
  struct Entry {
    struct stat version;  // the stat the body was read with
    std::shared_ptr<const CachedFile> file;
    std::size_t cost;
    std::list<std::string>::iterator recency;
  };

  void erase(std::unordered_map<std::string, Entry>::iterator it);

  const FileCacheOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace varnhold::http
