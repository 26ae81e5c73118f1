/*
 * Runs busy loops in processes of their own beside the benchmark, and reads the CPU set, autogroup
 * niceness and load average that describe the conditions. The constructor forks a leader, which
 * sets up its session or process group, forks the other loops and then becomes loop 0 itself. That
 * setup has to come before the forks, because the loops inherit group and niceness from the
 * leader. Each loop answers with one byte through a pipe, and stopping kills the whole group by
 * the leader's pid.
 */
#include "engine/bench/co_tenant.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace nerrin::bench {
namespace {

// This clock is shared by all processes, so a deadline computed before fork() holds in the
// children.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// In a child of fork(): only calls that are safe there.
[[noreturn]] void spin(int cpu, int ready_fd, double until) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const char ok = sched_setaffinity(0, sizeof one, &one) == 0 ? 'k' : 'E';
  // Written after the pinning, so a 'k' tells the constructor that this loop is already on its
  // CPU.
  if (write(ready_fd, &ok, 1) != 1 || ok != 'k') _exit(1);
  close(ready_fd);
  volatile unsigned long sink = 0;
  // The clock is read once per 1048576 additions, so the time goes into the loop; the volatile
  // sink keeps the compiler from removing it.
  while (monotonic_seconds() < until)
    for (unsigned long i = 0; i < (1ul << 20); ++i) sink = sink + i;
  _exit(0);
}

[[noreturn]] void lead(const CoTenantLoad& load, int group_nice, const std::vector<int>& cpus, int ready_fd,
                       double until) {
  // Ends with the benchmark; the loops forked below end with this process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bool ok = true;
  if (load.own_session) {
    // The new session must exist first: the write below sets the niceness of the caller's current
    // autogroup, which until then is the benchmark's.
    ok = setsid() >= 0;
    const int fd = ok ? open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC) : -1;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", group_nice);
    // A kernel without autogroups gives a session no weight of its own:
    // only a niceness that could not be set is a failure.
    if (fd >= 0) ok = write(fd, text, static_cast<std::size_t>(length)) == length;
    else ok = ok && group_nice == 0;
    if (fd >= 0) close(fd);
  } else {
    // A process group of its own lets stop() signal the loops without hitting the benchmark, whose
    // session they share.
    ok = setpgid(0, 0) == 0 && setpriority(PRIO_PROCESS, 0, load.nice) == 0;
  }
  if (!ok) {
    const char failed = 'E';
    (void)!write(ready_fd, &failed, 1);
    _exit(1);
  }
  const int n = static_cast<int>(cpus.size());
  // With CPUs 0 to 3, five loops go to 3, 2, 1, 0, 3 in their own session, and to 0, 1, 2, 3, 0
  // otherwise.
  const auto cpu_of = [&](int i) { return load.own_session ? cpus[n - 1 - i % n] : cpus[i % n]; };
  for (int i = 1; i < load.loops; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      spin(cpu_of(i), ready_fd, until);
    }
    if (pid < 0) {
      const char failed = 'E';
      (void)!write(ready_fd, &failed, 1);
      _exit(1);
    }
  }
  spin(cpu_of(0), ready_fd, until);
}

}  // namespace

std::string CoTenantLoad::describe() const {
  if (!own_session) return std::to_string(loops) + " loops in the benchmark's session at nice " + std::to_string(nice);
  return std::to_string(loops) + " loops in a session of their own at autogroup nice " + std::to_string(nice) +
         " above the benchmark's (" + std::to_string(autogroup_nice()) + ")";
}

int autogroup_nice() {
  int nice = 0;
  if (std::FILE* file = std::fopen("/proc/self/autogroup", "r")) {
    if (std::fscanf(file, "%*s nice %d", &nice) != 1) nice = 0;
    std::fclose(file);
  }
  return nice;
}

std::vector<int> allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  return cpus;
}

double load_average() {
  double one_minute = NAN;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &one_minute) != 1) one_minute = NAN;
    std::fclose(file);
  }
  return one_minute;
}

CoTenant::CoTenant(const CoTenantLoad& load, double bound_seconds) {
  const std::vector<int> cpus = allowed_cpus();
  if (load.loops < 1 || cpus.empty()) throw std::runtime_error("co-tenant: no loop or no CPU to run it on");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("co-tenant: pipe failed");
  const double until = monotonic_seconds() + bound_seconds;
  // With the benchmark at 5, a load niceness of 10 gives 15, and one of 19 is held at 19.
  const int group_nice = std::clamp(autogroup_nice() + load.nice, -20, 19);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    lead(load, group_nice, cpus, ready[1], until);
  }
  // With this copy closed, read() reports end of file once the children's copies are gone, so a
  // leader that dies silently counts as a failure.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    throw std::runtime_error("co-tenant: fork failed");
  }
  leader_ = pid;
  // Every loop reports once it is pinned; a failure or silence ends them all.
  int started = 0;
  bool failed = false;
  while (started < load.loops && !failed) {
    pollfd waiting{ready[0], POLLIN, 0};
    char answer = 0;
    failed = poll(&waiting, 1, 5000) != 1 || read(ready[0], &answer, 1) != 1 || answer != 'k';
    started += failed ? 0 : 1;
  }
  close(ready[0]);
  if (failed) {
    // The destructor does not run when a constructor throws, so the processes have to be ended
    // here.
    stop();
    throw std::runtime_error("co-tenant: cannot start " + load.describe());
  }
}

CoTenant::~CoTenant() { stop(); }

void CoTenant::stop() {
  if (leader_ <= 0) return;
  // The leader heads the loops' process group (and session).
  kill(-leader_, SIGKILL);
  // Reaches a leader that has not yet formed its group, for which the group signal finds no
  // target.
  kill(leader_, SIGKILL);
  int status = 0;
  waitpid(leader_, &status, 0);
  leader_ = -1;
}

}  // namespace nerrin::bench
