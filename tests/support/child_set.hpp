#pragma once
// Child processes started together and watched together, for load runs of
// the real binaries: each one's output through pipes, its exit through a
// pidfd (or waitpid where pidfds are missing), and the time from its spawn to
// its first line and to its exit. posix_spawn keeps starting many of them
// from a large, threaded process cheap.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::test {

struct Launch {
  std::vector<std::string> args;
  std::string api_key;  // VARNHOLD_API_KEY, the child's whole environment; empty: none
};

struct ChildOutcome {
  bool exited = false;
  int status = -1;                // exit status, or -signal
  std::optional<double> line_ms;  // spawn to the first complete stdout line
  std::optional<double> exit_ms;  // spawn to exit
  std::string out;
  std::string err;
  std::string line() const { return out.substr(0, out.find('\n')); }
};

class ChildSet {
 public:
  explicit ChildSet(std::filesystem::path program) : program_(std::move(program)) {}
  ~ChildSet();  // kills and reaps the children still running
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;

  // Starts one more child, its standard input /dev/null (throws on failure).
  void spawn(const Launch& launch);
  // Waits until every child has exited and closed its output, or `limit`
  // passes. `tick` runs at least every 2 ms and may spawn more children.
  void wait(std::chrono::milliseconds limit, const std::function<void()>& tick = {});

  std::vector<ChildOutcome> outcomes() const;
  std::size_t size() const { return children_.size(); }

 private:
  struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int pidfd = -1;
    std::chrono::steady_clock::time_point start;
    ChildOutcome outcome;
  };

  static void reap(Child& c);

  std::filesystem::path program_;
  std::vector<Child> children_;
};

}  // namespace varnhold::test
