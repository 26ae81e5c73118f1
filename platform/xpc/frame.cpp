#include "platform/xpc/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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
std::uint64_t getLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void failInterrupted(const char* what, int err) {
  auto cause = std::make_shared<IpcError>("NSPOSIXErrorDomain", err, std::string(what) + ": " + std::strerror(err));
  throw IpcError(kCocoaErrorDomain, kConnectionInterrupted, "The connection was interrupted.", cause);
}

// Reads exactly `size` bytes. Returns false when the stream ends before the
// first byte and `endOk` is set.
bool readExact(int socket, std::uint8_t* data, std::size_t size, bool endOk) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(socket, data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      failInterrupted("recv", errno);
    }
    if (n == 0) {
      if (done == 0 && endOk) return false;
      failInterrupted("recv", ECONNRESET);
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> encodeFrameHead(const Frame& frame) {
  std::string header = frame.header.dump();
  if (!frame.header.is_object()) throw IpcError::replyInvalid("The frame header is not an object.");
  if (header.size() > kMaxHeaderBytes) throw IpcError::replyInvalid("The frame header is too large.");
  if (frame.blobs.size() > kMaxBlobsPerFrame) throw IpcError::replyInvalid("The frame has too many blobs.");
  if (frame.fds.size() > kMaxFdsPerFrame) throw IpcError::replyInvalid("The frame has too many descriptors.");
  std::size_t total = header.size();
  for (const auto& blob : frame.blobs) total += blob.size();
  if (total > kMaxFrameBytes) throw IpcError::replyInvalid("The frame is too large.");

  std::vector<std::uint8_t> out;
  out.reserve(kFramePrefixBytes + header.size() + 8 * frame.blobs.size());
  putU32(out, kFrameMagic);
  putU32(out, static_cast<std::uint32_t>(header.size()));
  putU32(out, static_cast<std::uint32_t>(frame.blobs.size()));
  putU32(out, static_cast<std::uint32_t>(frame.fds.size()));
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& blob : frame.blobs) putU64(out, blob.size());
  return out;
}

void sendFrame(int socket, const Frame& frame) {
  std::vector<std::uint8_t> head = encodeFrameHead(frame);
  std::vector<iovec> iov;
  iov.reserve(1 + frame.blobs.size());
  iov.push_back({head.data(), head.size()});
  for (const auto& blob : frame.blobs)
    if (!blob.empty()) iov.push_back({const_cast<std::uint8_t*>(blob.data()), blob.size()});

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame) + CMSG_SPACE(sizeof(ucred))];
  std::size_t first = 0;
  bool fdsSent = frame.fds.empty() && !frame.attachCredentials;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    if (!fdsSent) {
      std::memset(control, 0, sizeof(control));
      msg.msg_control = control;
      msg.msg_controllen = (frame.fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * frame.fds.size())) +
                           (frame.attachCredentials ? CMSG_SPACE(sizeof(ucred)) : 0);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (!frame.fds.empty()) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * frame.fds.size());
        int* out = reinterpret_cast<int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < frame.fds.size(); ++i) out[i] = frame.fds[i].get();
        c = CMSG_NXTHDR(&msg, c);
      }
      if (frame.attachCredentials) {
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred own{::getpid(), ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(c), &own, sizeof(own));
      }
    }
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failInterrupted("sendmsg", errno);
    }
    fdsSent = true;
    std::size_t left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

bool receiveFrame(int socket, Frame& frame) {
  frame = Frame{};
  std::uint8_t prefix[kFramePrefixBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame) + CMSG_SPACE(sizeof(ucred))];
  std::size_t got = 0;
  std::vector<int> received;
  // The descriptors arrive with the first bytes of the frame.
  while (got == 0) {
    iovec iov{prefix, sizeof(prefix)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      failInterrupted("recvmsg", errno);
    }
    if (n == 0) return false;
    got = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        frame.credentials = cred;
        continue;
      }
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) frame.fds.emplace_back(fds[i]);
    }
    if (msg.msg_flags & MSG_CTRUNC) throw IpcError::replyInvalid("The frame carried too many descriptors.");
  }
  readExact(socket, prefix + got, sizeof(prefix) - got, false);
  if (getLe(prefix, 4) != kFrameMagic) throw IpcError::replyInvalid("The frame does not start with the magic.");
  std::size_t headerBytes = getLe(prefix + 4, 4);
  std::size_t blobCount = getLe(prefix + 8, 4);
  std::size_t fdCount = getLe(prefix + 12, 4);
  if (headerBytes > kMaxHeaderBytes || blobCount > kMaxBlobsPerFrame || fdCount != frame.fds.size())
    throw IpcError::replyInvalid("The frame breaks a limit.");
  std::string header(headerBytes, '\0');
  readExact(socket, reinterpret_cast<std::uint8_t*>(header.data()), headerBytes, false);
  std::vector<std::uint8_t> lengths(8 * blobCount);
  readExact(socket, lengths.data(), lengths.size(), false);
  std::size_t total = headerBytes;
  for (std::size_t i = 0; i < blobCount; ++i) {
    std::uint64_t size = getLe(lengths.data() + 8 * i, 8);
    if (size > kMaxFrameBytes - total) throw IpcError::replyInvalid("The frame is too large.");
    total += size;
  }
  frame.blobs.resize(blobCount);
  for (std::size_t i = 0; i < blobCount; ++i) {
    frame.blobs[i].resize(getLe(lengths.data() + 8 * i, 8));
    readExact(socket, frame.blobs[i].data(), frame.blobs[i].size(), false);
  }
  frame.header = nlohmann::json::parse(header, nullptr, false);
  if (!frame.header.is_object()) throw IpcError::replyInvalid("The frame header is not a JSON object.");
  return true;
}

}  // namespace tolvane::xpc
