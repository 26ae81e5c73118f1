#pragma once

#include <filesystem>

namespace tolvane {

// Whether this machine can run a hardware-virtualized guest at all: a KVM
// device that speaks the stable API (version 12) and allows the smallest
// guest we admit (4 vCPUs), and a vhost-vsock device for the guest's one
// socket. `devRoot` is "/dev" outside tests. Never creates a virtual machine.
bool hostSupportsVirtualization(const std::filesystem::path& devRoot = "/dev");

}  // namespace tolvane
