#include "http/open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::http {
namespace {

namespace fs = std::filesystem;

std::string contents(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Both ways of resolving, each on its own: the server picks the kernel's
// where it has it, so the other would go untested on this machine.
class OpenBeneath : public ::testing::TestWithParam<BeneathMode> {};

TEST_P(OpenBeneath, PathsThatLeadOutFailWithExdev) {
  const BeneathMode mode = GetParam();
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "secret");
  fs::create_directories(dir / "static/sub");
  test::write_file(dir / "static/page.txt", "page");
  const fs::path in = dir / "static";
  fs::create_symlink("page.txt", in / "same.txt");
  fs::create_symlink("../page.txt", in / "sub/up.txt");
  fs::create_directory_symlink("sub", in / "to_sub");
  fs::create_symlink(in / "page.txt", in / "abs_in.txt");
  fs::create_symlink("../secret.txt", in / "out.txt");
  fs::create_symlink(dir / "secret.txt", in / "abs_out.txt");
  fs::create_symlink("nothing.txt", in / "dangling.txt");
  fs::create_directory_symlink("..", in / "up");
  fs::create_directory_symlink(in, dir / "linked");

  const bool kernel = mode == BeneathMode::kernel;
  struct Case {
    std::string path;
    int error;  // 0: opens, and reads `body`
    std::string body;
  };
  const std::string secret_abs = (dir / "secret.txt").native();
  const Case cases[] = {
      {"page.txt", 0, "page"},
      {"same.txt", 0, "page"},
      {"sub/up.txt", 0, "page"},
      {"to_sub/up.txt", 0, "page"},
      {".", 0, ""},
      {"out.txt", EXDEV, ""},
      {"abs_out.txt", EXDEV, ""},
      {"up/secret.txt", EXDEV, ""},
      {"../secret.txt", EXDEV, ""},
      {secret_abs, EXDEV, ""},
      {"dangling.txt", ENOENT, ""},
      {"missing.txt", ENOENT, ""},
      // Absolute targets are refused by the kernel even when they stay inside,
      // and so is a way out and back in; the check on the opened file lets
      // both through, as what it opened lies inside.
      {"abs_in.txt", kernel ? EXDEV : 0, "page"},
      {"up/static/page.txt", kernel ? EXDEV : 0, "page"},
  };
  for (const char* root_name : {"static", "linked"}) {
    UniqueFd root(::open((dir / root_name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);
    if (kernel) {
      UniqueFd probe(open_beneath(root.get(), ".", O_RDONLY, mode));
      if (probe.get() < 0 && errno == ENOSYS) GTEST_SKIP() << "no openat2 here";
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(root_name) + ": " + c.path);
      errno = 0;
      UniqueFd fd(open_beneath(root.get(), c.path.c_str(), O_RDONLY, mode));
      if (c.error != 0) {
        EXPECT_EQ(fd.get(), -1);
        EXPECT_EQ(errno, c.error);
        continue;
      }
      ASSERT_GE(fd.get(), 0) << std::strerror(errno);
      if (c.path != ".") {
        EXPECT_EQ(contents(fd.get()), c.body);
      }
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenBeneath,
                         ::testing::Values(BeneathMode::kernel, BeneathMode::proc_check),
                         [](const auto& param_info) {
                           return std::string(
                               param_info.param == BeneathMode::kernel ? "Kernel" : "ProcCheck");
                         });

}  // namespace
}  // namespace varnhold::http
