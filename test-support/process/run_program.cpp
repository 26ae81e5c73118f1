/*
 * Runs a program to its end or its deadline and returns its output and exit status. The child
 * writes into two pipes that the parent reads together, so neither stream can fill up and block
 * the child while the other is being read. The child is killed on timeout and reaped in either
 * case.
 */
#include "test-support/process/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "platform/posix/child_environment.h"

namespace tolvane::testing {

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment, std::chrono::milliseconds deadline) {
  constexpr std::size_t kStreamLimit = 1 << 20;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into argvText, which must not change until the exec.
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Built before the fork so that the child only has to redirect its output and exec.
  posix::ChildEnvironment childEnvironment(environment);
  char* const* envp = childEnvironment.get();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // execve does not search PATH, so `program` must be a usable path; a failed exec shows as exit
    // status 127.
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  // With the write ends still open here, the reads below would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramRun run;
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::array<pollfd, 2> fds{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open = 2;
  // The loop ends when both pipes are closed, not when the child exits, so a descendant that
  // inherited them can keep it running until the deadline.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream stays in the array harmlessly.
        fds[i].fd = -1;
        --open;
      } else if (sinks[i]->size() < kStreamLimit) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // exitStatus is set only after a normal exit: exit(3) gives 3, while a signal or timeout leaves
  // its initial value.
  if (WIFEXITED(status) && !run.timedOut) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace tolvane::testing
