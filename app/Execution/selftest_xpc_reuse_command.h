#pragma once

namespace tolvane {

// The program's "--selftest-xpc-reuse" switch: runs the check against the
// installed compute service (the packaged socket when one listens, else the
// service executable beside this program, started on demand), prints its one
// line and returns the exit status.
int runXPCReuseSelfTestCommand();

}  // namespace tolvane
