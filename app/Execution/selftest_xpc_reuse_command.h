#pragma once

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

// The program's "--selftest-xpc-reuse" switch: runs the check against the
// installed compute service (the packaged socket when one listens, else the
// service executable beside this program, started on demand), prints its one
// line and returns the exit status. Its waits run on `clock`.
int runXPCReuseSelfTestCommand(exec::Clock& clock);

}  // namespace tolvane
