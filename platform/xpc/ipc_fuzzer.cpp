// Fuzzes what crosses the IPC link: the input is written into one end of a
// socket pair, which is then closed, and the frame receiver reads frames from
// the other end until the stream ends or it refuses one (IpcError); every
// other frame is read under an inline blob limit, so both the kept and the
// refused blob paths run. The same bytes are then checked as a file bundle's
// header. Socket buffers are the only storage: no scratch files.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/ipc_error.h"

using namespace tolvane;

namespace {

void receiveAll(std::span<const std::uint8_t> bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  posix::UniqueFd reader(ends[0]);
  posix::UniqueFd writer(ends[1]);
  // Far more room than -max_len allows, so the write never waits for a reader.
  const int room = 1 << 20;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(writer.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  writer.reset();
  try {
    for (int index = 0; index < 64; ++index) {
      xpc::Frame frame;
      xpc::InlineBlobLimit limit;
      if (index % 2 == 1) limit = [](const nlohmann::json& header) { return header.size() * 16; };
      xpc::FrameReceiver receiver(frame, limit);
      if (receiver.receive(reader.get(), 0) != xpc::FrameReceiver::Status::complete) return;
      for (const auto& blob : frame.blobs) {
        if (blob.size() > xpc::kMaxFrameBytes) std::abort();
      }
    }
  } catch (const xpc::IpcError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  receiveAll(bytes);
  try {
    XPCBoundedFileBundle::memberSizes(bytes, 16, 1 << 20);
  } catch (const XPCBoundedFileBundleError&) {
  }
  return 0;
}
