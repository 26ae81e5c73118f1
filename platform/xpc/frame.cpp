/*
 * Moves one message at a time over a Unix stream socket: a JSON header, binary blobs and file
 * descriptors. Sending goes through encodeFrameHead(), which checks the limits and lays out
 * everything but the blob bytes, and FrameSender, which writes that head and the blobs from one
 * iovec list. FrameReceiver reverses this in three phases, with advance() checking each full piece
 * and choosing the next. Both classes keep their position in members, so a call that stops on a
 * full or empty non-blocking socket can be repeated to go on. sendFrame() and receiveFrame() wrap
 * them for blocking sockets.
 */
#include "platform/xpc/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/xpc/ipc_error.h"

namespace tolvane::xpc {
namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte, so the result does not depend on the host's byte order: bytes 02 01
// give 1, then 1 << 8 | 2 = 258.
std::uint64_t getLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Takes the error number as an argument because some callers have no errno to report: an end of
// stream inside a frame passes ECONNRESET, a time-out EAGAIN.
[[noreturn]] void failInterrupted(const char* what, int err) {
  auto cause = std::make_shared<IpcError>("NSPOSIXErrorDomain", err, std::string(what) + ": " + std::strerror(err));
  throw IpcError(kCocoaErrorDomain, kConnectionInterrupted, "The connection was interrupted.", cause);
}

}  // namespace

std::vector<std::uint8_t> encodeFrameHead(const Frame& frame) {
  std::string header = frame.header.dump();
  if (!frame.header.is_object()) throw IpcError::replyInvalid("The frame header is not an object.");
  if (header.size() > kMaxHeaderBytes) throw IpcError::replyInvalid("The frame header is too large.");
  if (frame.blobs.size() > kMaxBlobsPerFrame) throw IpcError::replyInvalid("The frame has too many blobs.");
  if (frame.fds.size() > kMaxFdsPerFrame) throw IpcError::replyInvalid("The frame has too many descriptors.");
  // Counts header and blob bytes but neither the prefix nor the length table, the same sum that
  // FrameReceiver::advance() holds against kMaxFrameBytes.
  std::size_t total = header.size();
  for (const auto& blob : frame.blobs) total += blob.size();
  if (total > kMaxFrameBytes) throw IpcError::replyInvalid("The frame is too large.");

  std::vector<std::uint8_t> out;
  // For the header {"k":1} and one blob this is 16 + 7 + 8 = 31 bytes.
  out.reserve(kFramePrefixBytes + header.size() + 8 * frame.blobs.size());
  putU32(out, kFrameMagic);
  putU32(out, static_cast<std::uint32_t>(header.size()));
  putU32(out, static_cast<std::uint32_t>(frame.blobs.size()));
  putU32(out, static_cast<std::uint32_t>(frame.fds.size()));
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& blob : frame.blobs) putU64(out, blob.size());
  return out;
}

// Keeps a reference to the frame and pointers into its blobs, so the frame must outlive the sender
// and stay unchanged. controlSent_ starts out true when there is nothing to attach.
FrameSender::FrameSender(const Frame& frame)
    : frame_(frame), head_(encodeFrameHead(frame)), controlSent_(frame.fds.empty() && !frame.attachCredentials) {
  iov_.reserve(1 + frame.blobs.size());
  iov_.push_back({head_.data(), head_.size()});
  for (const auto& blob : frame.blobs)
    if (!blob.empty()) iov_.push_back({const_cast<std::uint8_t*>(blob.data()), blob.size()});
}

bool FrameSender::send(int socket, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame) + CMSG_SPACE(sizeof(ucred))];
  while (first_ < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first_;
    msg.msg_iovlen = std::min<std::size_t>(iov_.size() - first_, IOV_MAX);
    // Stays attached until one sendmsg succeeds, so a retry after EINTR or a full socket still
    // carries it. Once bytes are out it must not go again, or the peer would get the descriptors
    // twice.
    if (!controlSent_) {
      // CMSG_NXTHDR may look at the length field of the next header, which must not hold stack
      // garbage.
      std::memset(control, 0, sizeof(control));
      msg.msg_control = control;
      msg.msg_controllen = (frame_.fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * frame_.fds.size())) +
                           (frame_.attachCredentials ? CMSG_SPACE(sizeof(ucred)) : 0);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (!frame_.fds.empty()) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * frame_.fds.size());
        int* out = reinterpret_cast<int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < frame_.fds.size(); ++i) out[i] = frame_.fds[i].get();
        c = CMSG_NXTHDR(&msg, c);
      }
      if (frame_.attachCredentials) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred own{::getpid(), ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(c), &own, sizeof(own));
      }
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      failInterrupted("sendmsg", errno);
    }
    controlSent_ = true;
    // A send may stop anywhere. With a 31-byte head and a 5-byte blob, n = 33 uses up the head,
    // leaves 2, and moves the blob entry on by 2 with 3 bytes to go.
    std::size_t left = static_cast<std::size_t>(n);
    while (first_ < iov_.size() && left >= iov_[first_].iov_len) left -= iov_[first_++].iov_len;
    if (left > 0) {
      iov_[first_].iov_base = static_cast<std::uint8_t*>(iov_[first_].iov_base) + left;
      iov_[first_].iov_len -= left;
    }
  }
  return true;
}

// A time-out may leave part of the frame on the stream, and the peer would take whatever is sent
// next for the rest of it.
void sendFrame(int socket, const Frame& frame) {
  FrameSender sender(frame);
  // A blocking socket waits inside sendmsg; "would block" here is a send
  // time-out the caller set.
  if (!sender.send(socket, 0)) failInterrupted("sendmsg", EAGAIN);
}

FrameReceiver::FrameReceiver(Frame& frame, InlineBlobLimit limit) : frame_(frame), limit_(std::move(limit)) {
  // Old descriptors must go too: new ones are appended, and their number is compared with the
  // prefix.
  frame_ = Frame{};
}

std::uint8_t* FrameReceiver::cursor() {
  switch (phase_) {
    case Phase::prefix:
      return prefix_ + got_;
    case Phase::head:
      return head_.data() + got_;
    case Phase::blobs:
      break;
  }
  if (frame_.blobsRefused) return scratch_.data() + got_;
  return incoming_[blob_].get() + got_;
}

std::size_t FrameReceiver::missing() const {
  switch (phase_) {
    case Phase::prefix:
      return sizeof(prefix_) - got_;
    case Phase::head:
      return head_.size() - got_;
    case Phase::blobs:
      break;
  }
  // Refused bytes pass through the same buffer in turns: 150000 bytes are read as 65536, 65536 and
  // 18928.
  if (frame_.blobsRefused) return static_cast<std::size_t>(std::min<std::uint64_t>(discardLeft_, scratch_.size())) - got_;
  return incomingSizes_[blob_] - got_;
}

// Must not return true with an empty piece next, because a zero-byte recvmsg returns 0 and
// receive() would take that for the end of the stream.
bool FrameReceiver::advance() {
  const std::size_t piece = got_;
  got_ = 0;
  if (phase_ == Phase::prefix) {
    if (getLe(prefix_, 4) != kFrameMagic) throw IpcError::replyInvalid("The frame does not start with the magic.");
    headerBytes_ = getLe(prefix_ + 4, 4);
    const std::size_t blobCount = getLe(prefix_ + 8, 4);
    const std::size_t fdCount = getLe(prefix_ + 12, 4);
    if (headerBytes_ > kMaxHeaderBytes || blobCount > kMaxBlobsPerFrame || fdCount != frame_.fds.size())
      throw IpcError::replyInvalid("The frame breaks a limit.");
    head_.resize(headerBytes_ + 8 * blobCount);
    incomingSizes_.assign(blobCount, 0);
    phase_ = Phase::head;
    // With no header bytes and no blobs there is nothing to read, so control falls through to the
    // parse below, which refuses the empty header.
    if (!head_.empty()) return true;
  }
  if (phase_ == Phase::head) {
    std::size_t total = headerBytes_;
    for (std::size_t i = 0; i < incomingSizes_.size(); ++i) {
      const std::uint64_t size = getLe(head_.data() + headerBytes_ + 8 * i, 8);
      // Compares with the room left instead of adding first, so a huge length cannot wrap the sum.
      // The subtraction cannot go below zero, since total starts within kMaxHeaderBytes and grows
      // only after this check.
      if (size > kMaxFrameBytes - total) throw IpcError::replyInvalid("The frame is too large.");
      total += size;
    }
    // The last argument turns exceptions off: bad JSON gives a discarded value, which fails the
    // object check.
    frame_.header = nlohmann::json::parse(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(headerBytes_),
                                          nullptr, false);
    if (!frame_.header.is_object()) throw IpcError::replyInvalid("The frame header is not a JSON object.");
    phase_ = Phase::blobs;
    blob_ = 0;
    // Blob bytes equal to the limit are accepted. Getting in here means at least one byte to
    // discard, so the first scratch piece is not empty.
    if (limit_ && total - headerBytes_ > limit_(frame_.header)) {
      frame_.blobsRefused = true;
      incomingSizes_.clear();
      discardLeft_ = total - headerBytes_;
      scratch_.resize(64 * 1024);
      return true;
    }
    incoming_.resize(incomingSizes_.size());
    // Buffers are allocated only now, after every length and the limit have passed. An empty blob
    // keeps a null pointer.
    for (std::size_t i = 0; i < incomingSizes_.size(); ++i) {
      incomingSizes_[i] = static_cast<std::size_t>(getLe(head_.data() + headerBytes_ + 8 * i, 8));
      if (incomingSizes_[i] > 0) incoming_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(incomingSizes_[i]);
    }
  } else if (frame_.blobsRefused) {
    discardLeft_ -= piece;
    return discardLeft_ > 0;
  } else {
    // The loop below also skips empty blobs: with sizes 5, 0, 3 the index goes from 0 straight to
    // 2.
    ++blob_;
  }
  while (blob_ < incomingSizes_.size() && incomingSizes_[blob_] == 0) ++blob_;
  if (blob_ < incomingSizes_.size()) return true;
  frame_.blobs.clear();
  for (std::size_t i = 0; i < incomingSizes_.size(); ++i)
    frame_.blobs.push_back(Blob::adopt(std::move(incoming_[i]), incomingSizes_[i]));
  return false;
}

FrameReceiver::Status FrameReceiver::receive(int socket, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame) + CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    // Still true after EINTR or a would-block return, since no byte was taken, so the retry asks
    // for the control data again.
    const bool first = phase_ == Phase::prefix && got_ == 0;
    // Asks for no more than the current piece, so bytes of a following frame stay in the socket.
    iovec iov{cursor(), missing()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The descriptors arrive with the first bytes of the frame.
    if (first) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptors arrive, leaving no gap in which
    // another thread's fork and exec could inherit them.
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::wouldBlock;
      failInterrupted("recvmsg", errno);
    }
    if (n == 0) {
      if (first) return Status::ended;
      failInterrupted("recv", ECONNRESET);
    }
    if (first) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
          frame_.credentials = cred;
          continue;
        }
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length includes the control header: on 64-bit Linux two descriptors give 24, and (24
        // - 16) / 4 = 2.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < count; ++i) frame_.fds.emplace_back(fds[i]);
      }
      // Checked after the loop, when the descriptors that did arrive are already held by frame_
      // and the throw does not lose track of them.
      if (msg.msg_flags & MSG_CTRUNC) throw IpcError::replyInvalid("The frame carried too many descriptors.");
    }
    got_ += static_cast<std::size_t>(n);
    if (missing() == 0 && !advance()) return Status::complete;
  }
}

// The position inside the frame is lost with the local receiver, so a time-out here cannot be
// resumed by calling again.
bool receiveFrame(int socket, Frame& frame) {
  FrameReceiver receiver(frame);
  switch (receiver.receive(socket, 0)) {
    case FrameReceiver::Status::complete:
      return true;
    case FrameReceiver::Status::ended:
      return false;
    case FrameReceiver::Status::wouldBlock:
      break;
  }
  // A receive time-out the caller set.
  failInterrupted("recvmsg", EAGAIN);
}

}  // namespace tolvane::xpc
