#pragma once
// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Whole-file helpers for fixtures and assertions.
  void write(std::string_view name, std::string_view contents) const;
  std::string read(std::string_view name) const;
  // Names of the directory's entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

// Replaces the directory holding `file` by a plain file for its lifetime, so
// that no temporary sibling can be created there and every atomic write of
// `file` fails (root ignores permission bits, a missing directory it cannot).
class Unwritable {
 public:
  explicit Unwritable(const std::filesystem::path& file);
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

 private:
  std::filesystem::path aside() const;
  std::filesystem::path dir_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace varnhold::test
