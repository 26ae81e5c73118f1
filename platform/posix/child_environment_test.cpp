/*
 * Checks the built environment from the receiving end: a real child execs a shell, and what the
 * shell prints is compared with what was set. runShell() takes the pointer array before forking,
 * the child fills in its process id just before execve, and the parent collects the output through
 * a pipe.
 */
#include "platform/posix/child_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvane::posix {
namespace {

// Forks, lets the child fill its process id and exec a shell that prints
// its own pid and the variables named; answers (child pid, output).
std::pair<pid_t, std::string> runShell(ChildEnvironment& environment, const std::string& script) {
  int out[2];
  // O_CLOEXEC closes both original pipe ends at exec; the copy that dup2 makes on standard output
  // does not inherit the flag and survives.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  char* const* envp = environment.get();
  // Built before the fork because std::string may allocate; argv needs writable characters, hence
  // data() on named strings.
  std::string program = "/bin/sh", flag = "-c", text = script;
  char* argv[] = {program.data(), flag.data(), text.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    environment.fillProcessID();
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  // Reads until end of file, which comes only once the parent's own write end is closed. Draining
  // before waitpid keeps a child with more output than the pipe holds from blocking forever.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execve shows up here as exit status 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return {pid, output};
}

TEST(ChildEnvironmentTest, TheChildGetsOurEnvironmentWithTheValuesSetAndItsOwnProcessID) {
  ::setenv("TOLVANE_CHILD_ENV_KEPT", "kept", 1);
  ::setenv("TOLVANE_CHILD_ENV_REPLACED", "old", 1);
  // The constructor copies the environment as it is now, so both setenv calls must come first. The
  // value "a=b c" shows that only the first '=' of an entry ends the name.
  ChildEnvironment environment({{"TOLVANE_CHILD_ENV_REPLACED", "new"}, {"TOLVANE_CHILD_ENV_ADDED", "a=b c"}});
  environment.reserveProcessID("TOLVANE_CHILD_ENV_PID");
  const auto [pid, output] =
      runShell(environment,
               "printf '%s|%s|%s|%s|%s' \"$TOLVANE_CHILD_ENV_KEPT\" \"$TOLVANE_CHILD_ENV_REPLACED\" "
               "\"$TOLVANE_CHILD_ENV_ADDED\" \"$TOLVANE_CHILD_ENV_PID\" "
               "\"$(env | grep -c '^TOLVANE_CHILD_ENV_REPLACED=')\"");
  // exec keeps the process id, so the number fork returned to the parent must equal the one the
  // child wrote.
  EXPECT_EQ(output, "kept|new|a=b c|" + std::to_string(pid) + "|1");
  // Our own environment is left as it was.
  EXPECT_STREQ(std::getenv("TOLVANE_CHILD_ENV_REPLACED"), "old");
  EXPECT_EQ(std::getenv("TOLVANE_CHILD_ENV_PID"), nullptr);
  ::unsetenv("TOLVANE_CHILD_ENV_KEPT");
  ::unsetenv("TOLVANE_CHILD_ENV_REPLACED");
}

}  // namespace
}  // namespace tolvane::posix
