// `tolvane --headless`: the provider without a window. Restores the stored
// session, brings the provider online with the built-in runners and the
// installed compute service, keeps trying while the coordinator cannot be
// reached, and runs until SIGTERM or SIGINT, then takes the provider offline
// (undelivered results stay in the outbox) and exits 0. Each change of the
// provider's state and each finished job is printed on one line. Exits 1 when
// it cannot start (not signed in, session expired, another provider of this
// user running, bad switch).
//
// `tolvane --headless --sign-in [--password-file FILE]`: signs in without a
// window. The e-mail address is read from standard input (asked for on a
// terminal), the password from FILE or from the terminal without echo. The
// session is stored like the desktop app stores it, this computer is enrolled,
// and the program exits 0, or 1 with the server's message.
//
// Test and run builds only: `--dev-coordinator FILE` points the provider at a
// local coordinator described by FILE (written by the local run's
// coordinator): its control-plane URL and ports, the certificate authorities
// and signing keys to trust, the port of its model hub when it serves models
// and, when the description names one, the account to sign in with when no
// session is stored. Release builds do not know the switch.
#pragma once

#include <string>

namespace tolvane {

int runHeadlessProvider(int argc, char** argv);

// The usage text of the headless switches (for `tolvane --help`).
std::string headlessUsage();

}  // namespace tolvane
