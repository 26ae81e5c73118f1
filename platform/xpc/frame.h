#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/unique_fd.h"
#include "platform/xpc/blob.h"

namespace tolvane::xpc {

// One message on an IPC socket: a JSON header, binary blobs that travel
// beside it (never inside the JSON), and file descriptors passed with
// SCM_RIGHTS.
struct Frame {
  nlohmann::json header = nlohmann::json::object();
  Blobs blobs;
  std::vector<posix::UniqueFd> fds;
  // Sending: attach this process's credentials (SCM_CREDENTIALS), which the
  // kernel vouches for. Receiving: the sender's credentials when it attached
  // them and the receiving socket has SO_PASSCRED set.
  bool attachCredentials = false;
  std::optional<ucred> credentials;
  // Receiving: the inline blobs passed the receiver's limit for this header;
  // their bytes were read past and dropped, `blobs` is empty.
  bool blobsRefused = false;
};

// What a receiver accepts as inline blob bytes for a frame with this header
// (a service's per-method argument cap), asked before a blob byte is read.
using InlineBlobLimit = std::function<std::size_t(const nlohmann::json& header)>;

// Wire layout, all integers little-endian:
//   "TVX1" | u32 header length | u32 blob count | u32 fd count
//   | header JSON | u64 length of each blob | blob bytes
// The descriptors ride on the first byte of the frame.
inline constexpr std::uint32_t kFrameMagic = 0x31585654;  // "TVX1"
inline constexpr std::size_t kFramePrefixBytes = 16;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBlobsPerFrame = 16;
inline constexpr std::size_t kMaxFdsPerFrame = 16;
// Frames whose inline blobs exceed this travel their large blobs as sealed
// memfds instead (see Connection).
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// All blobs of one message, inline and sealed together. A sealed blob's size
// is checked against what is left of this before a byte of it is read, so a
// peer cannot make the receiver allocate without bound.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024 * 1024;

// Encodes the prefix, header and blob lengths (everything but the blob bytes).
// Throws IpcError (reply invalid) when a limit is passed.
std::vector<std::uint8_t> encodeFrameHead(const Frame& frame);

// Sends one frame piece by piece, so that a non-blocking socket can wait for
// room between pieces. The descriptors and credentials ride on the first
// sendmsg. Throws IpcError: reply invalid from the constructor when a limit
// is passed (nothing was sent), interrupted when the socket fails.
class FrameSender {
 public:
  explicit FrameSender(const Frame& frame);
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends as much as the socket takes with `flags` added to sendmsg's.
  // True when the whole frame is out; false when the socket would block.
  bool send(int socket, int flags);

 private:
  const Frame& frame_;
  std::vector<std::uint8_t> head_;
  std::vector<iovec> iov_;
  std::size_t first_ = 0;
  bool controlSent_;
};

// Receives one frame piece by piece (see FrameSender). The descriptors come
// with the frame's first bytes and their count must match the prefix.
class FrameReceiver {
 public:
  enum class Status {
    complete,    // `frame` holds the whole frame
    wouldBlock,  // nothing more to read now; call again when readable
    ended,       // clean end of stream before the frame's first byte
  };
  // Resets `frame`, which must outlive the receiver. A frame whose inline
  // blobs pass `limit` arrives with `blobsRefused` set, its blob bytes read in
  // small pieces and dropped, so the stream stays in step at no cost in memory.
  explicit FrameReceiver(Frame& frame, InlineBlobLimit limit = {});
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Reads as much as is there with `flags` added to recvmsg's. Throws
  // IpcError: interrupted when the stream fails or ends inside the frame,
  // reply invalid when the frame breaks a limit or its header is not a JSON
  // object. Sizes are checked before anything is allocated for them.
  Status receive(int socket, int flags);

 private:
  enum class Phase { prefix, head, blobs };
  // The bytes still missing from the current piece.
  std::uint8_t* cursor();
  std::size_t missing() const;
  // Called when the current piece is full; false once the frame is complete.
  bool advance();

  Frame& frame_;
  InlineBlobLimit limit_;
  Phase phase_ = Phase::prefix;
  std::uint8_t prefix_[kFramePrefixBytes];
  // The header JSON followed by the eight-byte blob lengths.
  std::vector<std::uint8_t> head_;
  std::size_t headerBytes_ = 0;
  std::size_t blob_ = 0;
  std::size_t got_ = 0;  // bytes of the current piece
  // The inline blobs as they are read (never zero-filled first), handed to
  // `frame_` as blobs once complete.
  std::vector<std::unique_ptr<std::uint8_t[]>> incoming_;
  std::vector<std::size_t> incomingSizes_;
  // Refused blob bytes still to read past, through `scratch_`.
  std::uint64_t discardLeft_ = 0;
  std::vector<std::uint8_t> scratch_;
};

// Sends one frame; throws IpcError (interrupted) when the socket fails.
void sendFrame(int socket, const Frame& frame);

// Receives one frame. Returns false on a clean end of stream at a frame
// boundary. Throws IpcError: interrupted when the stream fails or ends inside
// a frame, reply invalid when the frame breaks a limit or its header is not a
// JSON object.
bool receiveFrame(int socket, Frame& frame);

}  // namespace tolvane::xpc
