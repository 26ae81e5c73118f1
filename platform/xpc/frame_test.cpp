/*
 * Checks the frame format and its limits, mostly over a connected pair of Unix stream sockets.
 * Encoding is compared with literal bytes, whole frames are sent and read back, and hand-built
 * bytes show how the receiver answers input that the sender would refuse to produce. Failures are
 * compared by IpcError code through codeOf(). Tests that send large frames do so from a second
 * thread, because a blocking send may wait until the other end reads.
 */
#include "platform/xpc/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"
#include "platform/xpc/ipc_error.h"

namespace tolvane::xpc {
namespace {

// Uses EXPECT_EQ because the ASSERT macros return from the function, which a constructor does not
// allow.
struct SocketPair {
  posix::UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

std::vector<std::uint8_t> frameBytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Gives 0 when the action does not throw. Exceptions of other types pass through and fail the test
// in gtest.
int codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const IpcError& error) {
    return error.code();
  }
  return 0;
}

// The bytes are spelled out instead of built with the encoder's helpers, so a change in field or
// byte order shows up here. The blob adds only its length, 2, since its content is not part of the
// head.
TEST(FrameTest, HeadHasTheExactWireBytes) {
  Frame frame;
  frame.header = {{"k", 1}};
  frame.blobs = {frameBytesOf("ab")};
  const std::vector<std::uint8_t> expected = {
      'T', 'V', 'X', '1', 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // magic, header, blobs, fds
      '{', '"', 'k', '"', ':', '1', '}',                       // header JSON
      2, 0, 0, 0, 0, 0, 0, 0};                                 // blob length
  EXPECT_EQ(encodeFrameHead(frame), expected);
}

TEST(FrameTest, RoundTripCarriesHeaderBlobsAndDescriptors) {
  SocketPair pair;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  Frame out;
  out.header = {{"kind", "call"}, {"id", 9}};
  // The empty blob in the middle has to keep its place although no bytes travel for it, and the
  // large one may take several reads.
  out.blobs = {frameBytesOf("first"), {}, std::vector<std::uint8_t>(300000, 0x5a)};
  out.fds.push_back(std::move(readEnd));
  std::thread sender([&] { sendFrame(pair.a.get(), out); });
  Frame in;
  ASSERT_TRUE(receiveFrame(pair.b.get(), in));
  sender.join();
  EXPECT_EQ(in.header, out.header);
  EXPECT_EQ(in.blobs, out.blobs);
  ASSERT_EQ(in.fds.size(), 1u);
  // The received descriptor has another number than the one sent, so the test proves it is the
  // same pipe by writing to one end and reading from the other.
  ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(in.fds[0].get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(FrameTest, SendRefusesFramesBeyondTheLimits) {
  struct Case {
    const char* name;
    Frame frame;
  };
  std::vector<Case> cases;
  cases.push_back({"header", {}});
  // The quotes, key and braces add 8 bytes to a string that is already as long as the whole header
  // may be.
  cases.back().frame.header = {{"x", std::string(kMaxHeaderBytes, 'a')}};
  cases.push_back({"blob count", {}});
  cases.back().frame.blobs.resize(kMaxBlobsPerFrame + 1);
  cases.push_back({"frame bytes", {}});
  // The blob alone would just fit; the default header {} puts the total 2 bytes over.
  cases.back().frame.blobs.emplace_back(kMaxFrameBytes, 0);
  cases.push_back({"descriptor count", {}});
  // The <= makes 17 descriptors, one more than allowed.
  for (std::size_t i = 0; i <= kMaxFdsPerFrame; ++i) cases.back().frame.fds.emplace_back(::dup(0));
  cases.push_back({"non-object header", {}});
  cases.back().frame.header = nlohmann::json::array();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { encodeFrameHead(c.frame); }), kReplyInvalid);
  }
}

TEST(FrameTest, ReceiveRefusesMalformedOrOversizedFrames) {
  auto prefix = [](std::uint32_t magic, std::uint32_t header, std::uint32_t blobs, std::uint32_t fds) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {magic, header, blobs, fds})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  // Appends the header {} itself, so the prefix passed in must announce 2 header bytes.
  auto withBlobLength = [](std::vector<std::uint8_t> bytes, std::uint64_t length) {
    bytes.insert(bytes.end(), {'{', '}'});
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int code;
  };
  // The two blob length cases send no blob bytes, so the refusal must come from the length alone.
  // In the wrapping one, 2 + (2^64 - 1) would come out as 1 and slip past a check on the plain
  // sum. The [] header parses but is not an object. The last case promises 50 header bytes and
  // sends none.
  const std::vector<Case> cases = {
      {"bad magic", prefix(0x12345678, 2, 0, 0), kReplyInvalid},
      {"header too large", prefix(kFrameMagic, kMaxHeaderBytes + 1, 0, 0), kReplyInvalid},
      {"too many blobs", prefix(kFrameMagic, 2, kMaxBlobsPerFrame + 1, 0), kReplyInvalid},
      {"descriptors announced but absent", prefix(kFrameMagic, 2, 0, 1), kReplyInvalid},
      {"blob beyond the frame cap", withBlobLength(prefix(kFrameMagic, 2, 1, 0), kMaxFrameBytes), kReplyInvalid},
      {"blob length wrapping around", withBlobLength(prefix(kFrameMagic, 2, 1, 0), ~std::uint64_t{0}), kReplyInvalid},
      {"header not JSON", [&] { auto b = prefix(kFrameMagic, 2, 0, 0); b.insert(b.end(), {'[', ']'}); return b; }(),
       kReplyInvalid},
      {"stream ends inside the frame", prefix(kFrameMagic, 50, 0, 0), kConnectionInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    posix::writeAll(pair.a.get(), c.bytes);
    // What was written can still be read after the close, then the stream ends. With this end left
    // open, the case that is cut short would block forever.
    pair.a.reset();
    Frame frame;
    EXPECT_EQ(codeOf([&] { receiveFrame(pair.b.get(), frame); }), c.code);
  }
}

// A frame past the receiver's limit for its header arrives without its
// blobs (none allocated), and the stream stays in step for the next frame.
TEST(FrameTest, ReceiverReadsPastInlineBlobsBeyondItsLimit) {
  const InlineBlobLimit limit = [](const nlohmann::json& header) {
    return header.value("method", "") == "small" ? std::size_t{100} : kMaxFrameBytes;
  };
  struct Case {
    const char* method;
    std::vector<std::size_t> blobSizes;
    bool refused;
  };
  // The limit applies to the sum of the blobs: 60 + 40 is accepted, 60 + 41 is refused though each
  // blob is under 100. The 3 MiB blob is dropped in 48 pieces of 64 KiB, while the same size under
  // the other method is accepted.
  const Case cases[] = {
      {"small", {100}, false},         {"small", {60, 40}, false}, {"small", {101}, true},
      {"small", {60, 41}, true},       {"small", {3 * 1024 * 1024}, true},  // many scratch pieces
      {"large", {3 * 1024 * 1024}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.blobSizes.size()));
    SocketPair pair;
    Frame first, second;
    first.header = {{"method", c.method}};
    for (std::size_t size : c.blobSizes) first.blobs.emplace_back(size, 0x41);
    second.header = {{"method", "small"}, {"after", true}};
    second.blobs = {frameBytesOf("next")};
    std::thread sender([&] {
      sendFrame(pair.a.get(), first);
      sendFrame(pair.a.get(), second);
    });
    Frame in;
    FrameReceiver receiver(in, limit);
    ASSERT_EQ(receiver.receive(pair.b.get(), 0), FrameReceiver::Status::complete);
    EXPECT_EQ(in.header, first.header);
    EXPECT_EQ(in.blobsRefused, c.refused);
    EXPECT_EQ(in.blobs, c.refused ? decltype(first.blobs){} : first.blobs);
    // A receiver handles one frame, so the second needs a new one. Had any refused bytes been left
    // unread, its prefix would not start with the magic.
    Frame next;
    FrameReceiver nextReceiver(next, limit);
    ASSERT_EQ(nextReceiver.receive(pair.b.get(), 0), FrameReceiver::Status::complete);
    sender.join();
    EXPECT_EQ(next.header, second.header);
    EXPECT_FALSE(next.blobsRefused);
    EXPECT_EQ(next.blobs, second.blobs);
  }
}

// The peer closes before sending a byte, which is the one place where an end of stream gives false
// and not an exception.
TEST(FrameTest, CleanEndOfStreamIsNotAnError) {
  SocketPair pair;
  pair.a.reset();
  Frame frame;
  EXPECT_FALSE(receiveFrame(pair.b.get(), frame));
}

}  // namespace
}  // namespace tolvane::xpc
