// A small service for the IPC tests: socket activation, peer check at
// accept, and methods that echo, hold, release, cancel and pass descriptors.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/service_listener.h"
#include "platform/xpc/service_socket.h"
#include "platform/xpc/test_service_table.h"

using namespace tolvane;
using namespace tolvane::xpc;

namespace {

// Guards `held`, `hung` and `admitted`, which the handlers and the admission callback share.
std::mutex heldMutex;
// Unanswered "hold" calls by tag, until a "release" or "cancel:" with the same tag ends them.
std::map<std::string, ReplyHandle> held;
// Nothing takes handles out of here, so these callers get no answer while the service runs.
std::vector<ReplyHandle> hung;
int admitted = 0;

// The handle is owned by this call, so a branch can answer now or move it into `held` or `hung`
// and answer later or not at all.
void handle(const std::string& method, Message args, ReplyHandle reply) {
  if (method == "echo") {
    reply.reply(std::move(args));
  } else if (method == "hold") {
    std::lock_guard lock(heldMutex);
    // A call without a tag is filed under the empty one, and a second hold on the same tag
    // replaces the first handle.
    held[args.fields.value("tag", "")] = std::move(reply);
  } else if (method == "release") {
    std::lock_guard lock(heldMutex);
    auto it = held.find(args.fields.value("tag", ""));
    if (it != held.end()) {
      // The held caller receives the release call's own message, while the releaser gets an empty
      // one below, whether or not the tag was found.
      it->second.reply(std::move(args));
      held.erase(it);
    }
    reply.reply({});
  } else if (method == "cancel:") {
    std::lock_guard lock(heldMutex);
    auto it = held.find(args.fields.value("tag", ""));
    if (it != held.end()) {
      // Only the held call is answered; "cancel:" itself gets no reply from this branch.
      it->second.fail("TestServiceError", 7, "cancelled");
      held.erase(it);
    }
  } else if (method == "readFd") {
    Message out;
    // Added up front, so the reply carries one blob, if an empty one, even when no descriptor came
    // or it had no data.
    out.blobs.emplace_back();
    char buffer[4096];
    ssize_t n;
    while (!args.fds.empty() && (n = ::read(args.fds[0].get(), buffer, sizeof(buffer))) > 0)
      out.blobs[0].insert(out.blobs[0].end(), buffer, buffer + n);
    reply.reply(std::move(out));
  } else if (method == "makeFd") {
    int p[2];
    if (::pipe(p) != 0) return;
    // The write end is closed after this, so the receiver reads exactly the blob and then
    // end-of-file. Nobody reads yet, so the blob has to fit the pipe's buffer.
    posix::writeAll(p[1], args.blobs.at(0));
    ::close(p[1]);
    Message out;
    out.fds.emplace_back(p[0]);
    reply.reply(std::move(out));
  } else if (method == "hang") {
    std::lock_guard lock(heldMutex);
    hung.push_back(std::move(reply));
  } else if (method == "admitted") {
    Message out;
    std::lock_guard lock(heldMutex);
    out.fields["count"] = admitted;
    // Tells one instance from its successor, whose count starts again at 0.
    out.fields["pid"] = ::getpid();
    reply.reply(std::move(out));
  } else if (method == "twice") {
    Message first;
    first.fields["n"] = 1;
    Message second;
    second.fields["n"] = 2;
    // The same handle is used twice with different numbers, so a test can tell which answer
    // arrived.
    reply.reply(std::move(first));
    reply.reply(std::move(second));
  } else if (method == "openFds") {
    Message out;
    // What each descriptor is ("socket:[inode]", "pipe:[inode]", a path).
    out.fields["fds"] = nlohmann::json::object();
    std::error_code error;
    // The list includes the descriptor the iterator itself holds on the folder. The error_code
    // overload yields an empty path for a link that cannot be read, where the other would throw.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      out.fields["fds"][entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), error).string();
    reply.reply(std::move(out));
  } else if (reply.expectsReply()) {
    reply.fail("TestServiceError", 1, "unknown method");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> table = testServiceTable();
  PeerRequirement requirement = PeerRequirement::sameUser();
  // Arguments are read as flag and value pairs; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--uid") requirement.uid = static_cast<uid_t>(std::atol(argv[i + 1]));
    if (flag == "--peer-exe") requirement.executable = PeerRequirement::sameUser(argv[i + 1]).executable;
    // An extra name gives a table that clients built with testServiceTable() do not share.
    if (flag == "--table") table.push_back(argv[i + 1]);
    if (flag == "--max-fds") {
      // Few descriptors, so that a test can make accept fail.
      const rlimit limit{static_cast<rlim_t>(std::atol(argv[i + 1])), static_cast<rlim_t>(std::atol(argv[i + 1]))};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  auto listener = takeActivatedSocket();
  if (!listener) {
    std::fprintf(stderr, "xpc_test_service: no activated socket\n");
    return 1;
  }
  ServiceListener service(std::move(*listener), methodTableHash(table), requirement, {Timers::system(), {}});
  service.run([]() -> std::optional<ServiceListener::Admission> {
    std::lock_guard lock(heldMutex);
    ++admitted;
    return ServiceListener::Admission{handle, {}};
  });
}
