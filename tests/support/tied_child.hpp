// Starting a child process that cannot outlive the test that started it: the kernel sends it
// SIGKILL when the starting thread ends (PR_SET_PDEATHSIG), so it goes however the test process
// ends, by a pass, a failure, an exception, a sanitizer's _exit or a SIGKILL. Meant for servers
// a test keeps for its own life (a display, a sound server, a session bus); a child that must
// outlive the thread that starts it is not for this.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace talvenix::test {

// The file a name without a slash stands for on PATH (as execvp finds it), or the name itself.
inline std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end == at ? "." : dirs.substr(at, end - at)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return name;
}

// Forks and runs `prepare()` in the child (async-signal-safe calls only: open, dup2, setpgid),
// then executes argv[0] (looked up on PATH) with `envp`. Returns the child's pid, or -errno when
// it could not be started (its exec failed: the child has been collected then).
template <class Prepare>
pid_t spawn_tied(char* const argv[], char* const envp[], Prepare&& prepare) {
  const std::string file = find_on_path(argv[0]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -e;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    prepare();
    ::execve(file.c_str(), argv, envp);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -e;
  }
  return pid;
}

}  // namespace talvenix::test
