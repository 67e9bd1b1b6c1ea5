// Child programs of a test: started with the test's environment plus a few entries, and ended by
// the test whatever way it leaves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace talvenix::test {

// Starts a program with extra environment entries; the caller stops it.
inline pid_t start_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env, int stdout_fd = -1) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e)
    env_texts.emplace_back(*e);
  for (const auto& e : extra_env)
    env_texts.push_back(e);
  std::vector<char*> env, args;
  for (auto& e : env_texts)
    env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts = argv;
  for (auto& a : arg_texts)
    args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Ends a child with SIGTERM and waits for it; returns its wait status.
inline int stop_process(pid_t pid) {
  if (pid <= 0) return 0;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A server program that prints one line on its standard output once it is ready (its port, its
// address): started, its first line read, and ended with SIGTERM when the object goes.
class ChildWithFirstLine {
 public:
  ChildWithFirstLine(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    try {
      pid_ = start_process(argv, extra_env, fds[1]);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    std::string text;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended && text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ended = true;
      else
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto eol = text.find('\n');
    if (eol == std::string::npos || eol == 0) {
      stop();
      throw std::runtime_error(argv[0] + (ended ? " ended" : " gave no line in time") +
                               " without its first line" + (text.empty() ? "" : ": " + text));
    }
    line_ = text.substr(0, eol);
  }
  ~ChildWithFirstLine() { stop(); }
  ChildWithFirstLine(const ChildWithFirstLine&) = delete;
  ChildWithFirstLine& operator=(const ChildWithFirstLine&) = delete;

  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }
  // Ends the child now; its wait status (0 when it was ended before).
  int stop() { return stop_process(std::exchange(pid_, -1)); }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace talvenix::test
