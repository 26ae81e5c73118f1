// `tolvane --headless`: the provider without a window. Restores the stored
// session, brings the provider online with the built-in runners and the
// installed compute service, and runs until SIGTERM or SIGINT, then takes the
// provider offline (undelivered results stay in the outbox) and exits 0.
// Exits 1 when it cannot start (not signed in, session expired, bad switch).
//
// Test and run builds only: `--dev-coordinator FILE` points the provider at a
// local coordinator described by FILE (written by the local run's
// coordinator): its control-plane URL and ports, the certificate authorities
// and signing keys to trust, the account to sign in with when no session is
// stored, and the port of its model hub when it serves models. Release builds
// do not know the switch.
#pragma once

namespace tolvane {

int runHeadlessProvider(int argc, char** argv);

}  // namespace tolvane
