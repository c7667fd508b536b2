/*
 * Starts a child with fork and exec, its output going to two pipes, and gathers that output while
 * the caller waits. The pipes are read only in pump(), which both wait methods call in short
 * slices, so a child that writes a lot does not block on a full pipe during a wait. A descriptor
 * becomes -1 at end of file, and status_ is set once the child has been reaped; the loops and
 * kill() rely on both marks.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/proxy_env.hpp"

namespace varnhold::test {
using namespace std::chrono;

Process::Process(const std::filesystem::path& program, std::vector<std::string> args,
                 const std::filesystem::path& cwd, const Environment& env) {
  int out[2], err[2];
  // Close-on-exec removes the original pipe ends from the child at exec. The copies dup2 makes on
  // 0, 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Comes before exec, so a relative program path is resolved against cwd. _exit skips the exit
    // handlers and stdio buffers copied from the parent.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    clear_proxy_environment();
    // Applied after the clearing, so a proxy variable given in env reaches the child.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Holds pointers into prog and args, which must stay unchanged until execv; the null entry
    // ends the list.
    std::vector<char*> argv;
    std::string prog = program.string();
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // Goes first because it still drains the pipes that are closed below.
  kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

namespace {

// Reads what one poll found on `fd` into `into`; closes it at its end.
void read_ready(int& fd, std::string& into, short revents) {
  // A hangup also leads to a read: only a read returning 0 shows that the buffered output is used
  // up.
  if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
  char buf[4096];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    into.append(buf, static_cast<std::size_t>(got));
  } else if (got == 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

void Process::pump(milliseconds limit) {
  // poll skips negative descriptors, so with both pipes ended this merely sleeps for `limit`,
  // which paces the loop in wait_exit().
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  read_ready(out_fd_, out_, fds[0].revents);
  // Standard error is looked at again once standard output has been read:
  // what the child wrote there before that output is then in err_ as well,
  // even when it arrived after the poll.
  pollfd err{err_fd_, POLLIN, 0};
  if (err_fd_ >= 0 && ::poll(&err, 1, 0) > 0) read_ready(err_fd_, err_, err.revents);
}

std::optional<std::string> Process::wait_for_stdout_line(const std::string& needle,
                                                         milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (true) {
    std::size_t start = 0;
    // Scans all output from the beginning, so a line that came before the call is found too. An
    // unfinished last line is not matched.
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out_.substr(start, nl - start);
      if (line.find(needle) != std::string::npos) return line;
    }
    auto now = steady_clock::now();
    // Tested after the scan, so even a zero limit looks at output already collected.
    if (now >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return std::nullopt;
    pump(std::min(duration_cast<milliseconds>(deadline - now), milliseconds(50)));
  }
}

std::optional<int> Process::wait_exit(milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
    pump(milliseconds(20));
  }
  // Collect what is left in the pipes.
  for (int i = 0; i < 100 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(milliseconds(20));
  return status_;
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the child, so that it does not remain as a zombie.
    wait_exit(seconds(10));
  }
}

}  // namespace varnhold::test
