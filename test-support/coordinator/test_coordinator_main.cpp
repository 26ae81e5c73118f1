// Runs the local test coordinator by hand:
//   tolvane-test-coordinator [--ca-out FILE] [--route METHOD PATH STATUS [BODY]]...
// Prints the base URL, writes the generated CA certificate to FILE (so a
// client can trust it), logs each request to stdout and stops on SIGINT/SIGTERM.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "test-support/coordinator/test_coordinator.h"

namespace {

int usage() {
  std::cerr << "usage: tolvane-test-coordinator [--ca-out FILE] "
               "[--route METHOD PATH STATUS [BODY]]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::testing;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  TestCoordinatorOptions options;
  options.onRequest = [](const LoggedRequest& request) {
    std::cout << request.method << ' ' << request.target << std::endl;
  };
  TestCoordinator coordinator(std::move(options));

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ca-out" && i + 1 < argc) {
      std::ofstream(argv[++i]) << coordinator.caCertificatePem();
    } else if (arg == "--route" && i + 3 < argc) {
      ScriptedResponse response;
      const std::string method = argv[i + 1];
      const std::string path = argv[i + 2];
      response.status = static_cast<unsigned>(std::atoi(argv[i + 3]));
      i += 3;
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) response.body = argv[++i];
      coordinator.respondWith(method, path, std::move(response));
    } else {
      return usage();
    }
  }

  std::cout << "listening on " << coordinator.baseUrl() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
