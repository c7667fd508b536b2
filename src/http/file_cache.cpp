/*
 * Holds file contents in a map by path, beside a list of paths in order of use; each entry stores
 * its list position and its cost, which bytes_ sums. find() drops an entry whose stat no longer
 * matches, and insert() evicts from the list's tail to make room. One mutex guards all three, and
 * they must change together.
 */
#include "http/file_cache.hpp"

#include <ctime>

namespace varnhold::http {

bool same_file_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FileCache::FileCache(FileCacheOptions options) : options_(options) {}

std::shared_ptr<const CachedFile> FileCache::find(const std::string& path,
                                                  const struct stat& info) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (!same_file_version(it->second.version, info)) {
    erase(it);
    return nullptr;
  }
  // Splicing relinks the node without invalidating the stored iterator.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.file;
}

bool FileCache::admits(const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > options_.max_file_bytes ||
      static_cast<std::uint64_t>(info.st_size) > options_.max_bytes) {
    return false;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // With settle at 1 s and now at 10.0 s, a change at 9.0 is refused and one at 8.9 passes; times
  // in the future are refused too.
  const auto settled_before = nanos(now) - options_.settle;
  return nanos(info.st_mtim) < settled_before && nanos(info.st_ctim) < settled_before;
}

void FileCache::insert(const std::string& path, const struct stat& info,
                       std::shared_ptr<const CachedFile> file) {
  if (!file || !admits(info)) return;
  const std::size_t cost = file->body.size() + path.size();
  // Without this check, the loop below would empty the cache for an entry that cannot fit.
  if (cost > options_.max_bytes) return;
  std::lock_guard lock(mutex_);
  // The old entry goes first, so its bytes do not force out others.
  if (auto it = entries_.find(path); it != entries_.end()) erase(it);
  while (bytes_ + cost > options_.max_bytes && !recency_.empty()) {
    erase(entries_.find(recency_.back()));
  }
  recency_.push_front(path);
  entries_.emplace(path, Entry{.version = info,
                               .file = std::move(file),
                               .cost = cost,
                               .recency = recency_.begin()});
  bytes_ += cost;
}

std::size_t FileCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The caller holds mutex_; the map entry goes last because the other steps read it.
void FileCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.cost;
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

}  // namespace varnhold::http
