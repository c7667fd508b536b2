/*
 * Provides scratch directories and whole-file reads and writes for tests. TempDir reports a failed
 * creation by throwing, but its destructor collects errors in an error_code and carries on.
 * Unwritable swaps a directory for a plain file and swaps it back when destroyed, so the two
 * renames must mirror each other.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace varnhold::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "varnhold-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have made parts read-only; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before the iterator advances, because advancing is what opens a subdirectory, and that
    // needs its permissions.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator does not visit path_ itself, and deleting its entries needs write permission on
  // it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view contents) const {
  write_file(path_ / name, contents);
}

std::string TempDir::read(std::string_view name) const {
  return read_file(path_ / name);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

Unwritable::Unwritable(const fs::path& file) : dir_(file.parent_path()) {
  // The directory must move first to free its name for the placeholder file.
  fs::rename(dir_, aside());
  write_file(dir_, "not a directory");
}

Unwritable::~Unwritable() {
  // The placeholder has to go first: a directory cannot be renamed over a plain file.
  fs::remove(dir_);
  fs::rename(aside(), dir_);
}

fs::path Unwritable::aside() const {
  // Appending to the string names a sibling, as /tmp/a becomes /tmp/a.aside, so the rename stays
  // within one parent directory.
  return dir_.string() + ".aside";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace varnhold::test
