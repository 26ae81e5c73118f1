// One file from one source, for the snapshot stager.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "app/Models/model_artifact_network_policy.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/transfer_deadline.h"
#include "app/Networking/trusted_ip_policy.h"
#include "app/Security/model_artifact_hosts.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/http/redirect.h"
#include "platform/http/session.h"

namespace tolvane::ModelSnapshotStager {

namespace fs = std::filesystem;

namespace {

const char* const kNotApproved = "model source is not an approved Tolvane or Hugging Face artifact";

// Thrown from the response head to take a redirect into our own hands, so
// every hop is checked by the policy and connects to a vetted address.
struct RedirectTo {
  unsigned status;
  std::optional<boost::urls::url> target;
};

// An unnamed file in `directory`: gone with its descriptor, even after a
// crash. File systems without unnamed files get a named one, unlinked at once.
posix::UniqueFd openDownloadTemp(const fs::path& directory) {
  // Any failure here leads to the named fallback, so the errno reported in the end is that of the
  // second open.
  posix::UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  const fs::path named = directory / (".download-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(reinterpret_cast<std::uintptr_t>(&fd)));
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a symbolic link,
  // so no existing file is reused.
  posix::UniqueFd fallback(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fallback) posix::throwErrno(errno, "open download file");
  ::unlink(named.c_str());
  return fallback;
}

// Writes everything or throws, going on after short writes and signals. pwrite leaves the
// descriptor's file position alone, so whoever receives the file can read it from the start.
void pwriteAll(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) throw http::Error(http::Error::Code::cannotWriteToFile, std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

// Connection addresses for a host: looked up once and vetted (never a private
// or loopback address), or the local hub of a test build.
asio::awaitable<std::pair<std::vector<asio::ip::address>, std::uint16_t>> vettedAddresses(const std::string& host) {
  const auto hosts = ModelArtifactHosts::current();
  if (hosts.testingConnectPort != 0) {
    co_return std::make_pair(std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")},
                             hosts.testingConnectPort);
  }
  std::vector<asio::ip::address> addresses;
  for (const std::string& text : co_await TrustedIPPolicy::resolve(host)) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    // One reserved or unreadable address rejects the whole host, not just that address: a name
    // that resolves to one public and one private address is refused.
    if (ec || TrustedIPPolicy::isReserved(text)) throw StageError::unsafeTree(kNotApproved);
    addresses.push_back(address);
  }
  if (addresses.empty()) throw http::Error(http::Error::Code::cannotFindHost, host);
  co_return std::make_pair(std::move(addresses), std::uint16_t{0});
}

bool approved(const boost::urls::url_view& url) {
  // Only a policy refusal becomes false; other exceptions pass through.
  try {
    ModelArtifactNetworkPolicy::validate(url);
    return true;
  } catch (const ModelArtifactNetworkPolicy::PolicyError&) {
    return false;
  }
}

// "bytes <first>-<last>/<total>" starting exactly at `offset`.
bool contentRangeStartsAt(const std::optional<std::string>& header, std::int64_t offset) {
  if (!header) return false;
  // The closing dash matters: for offset 100, "bytes 100-" does not match a range that starts at
  // 1000.
  const std::string prefix = "bytes " + std::to_string(offset) + "-";
  return header->rfind(prefix, 0) == 0;
}

}  // namespace

std::chrono::milliseconds TransferLimits::deadlineFor(std::int64_t sizeBytes) const {
  // Dividing before multiplying avoids overflow but drops part seconds: 2,500,000 bytes at
  // 1,000,000 per second add 2,000 ms. A floor of zero or less adds nothing to the base.
  const auto perRate = std::chrono::milliseconds(floorBytesPerSecond > 0 ? sizeBytes / floorBytesPerSecond * 1000 : 0);
  return deadlineBase + perRate;
}

// Each pass of the loop makes one request; a redirect or a resumable cut-off starts another pass
// with the bytes kept so far. maxBytes is an upper limit only: a shorter body is returned
// normally, and its size is for the caller to check. onBytes receives the size of each chunk, not
// a running total.
asio::awaitable<DownloadedFile> downloadToUnnamedFile(exec::TaskContext context, boost::urls::url source,
                                                      fs::path directory, std::int64_t maxBytes, std::string label,
                                                      TransferLimits limits, std::function<void(std::int64_t)> onBytes) {
  if (!approved(source)) throw StageError::unsafeTree(kNotApproved);
  posix::UniqueFd temp = openDownloadTemp(directory);

  // The hash covers exactly the first `have` bytes of the file. Writing, resuming and restarting
  // must keep the two in step, or the final digest would not describe the file.
  struct Progress {
    crypto::Sha256 hash;
    std::int64_t have = 0;
  };
  auto state = std::make_shared<Progress>();
  const std::int64_t expected = maxBytes;
  // Fixed once for the whole download, so redirects and resumes use up the same time. With 60 s in
  // total and 45 s spent, the next request gets 15 s.
  const auto deadline = context.clock().monotonicNow() + limits.deadlineFor(expected);
  boost::urls::url current = std::move(source);
  int hops = 0;
  int resumes = 0;

  http::SessionConfig config;
  config.idleTimeout = limits.idleTimeout;
  // Stops the session from following redirects itself, so that the response head handler sees
  // them.
  config.redirectPolicy = [](const std::optional<boost::urls::url>&) { return false; };
  http::Session session(std::move(config));

  while (true) {
    context.checkCancellation();
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - context.clock().monotonicNow());
    if (remaining.count() <= 0) throw http::Error(http::Error::Code::timedOut, "model file deadline");
    // Looked up again on each pass, because a redirect may have changed the host.
    auto [addresses, port] = co_await vettedAddresses(std::string(current.host()));

    http::Request request;
    request.url = current;
    request.addresses = std::move(addresses);
    request.connectPort = port;
    // Sizes, hash and range offsets all refer to the file's own bytes, which a compressed transfer
    // would upset.
    request.headers.emplace_back("Accept-Encoding", "identity");
    const std::int64_t resumeFrom = state->have;
    if (resumeFrom > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resumeFrom) + "-");
    // Borrowed by the callbacks; temp keeps ownership and outlives every request of the loop.
    const int fd = temp.get();
    const std::string path = label;
    request.onResponseHead = [state, resumeFrom, expected, fd, path](const http::Response& response) {
      if (http::isFollowableRedirectStatus(response.status)) {
        throw RedirectTo{response.status, http::redirectTarget(response.url, response.header("Location"))};
      }
      // A 206 is accepted only as the answer to our own range request and only from the right
      // offset. Any other 206 ends in the httpStatus error below, since its bytes would land in
      // the wrong place.
      if (resumeFrom > 0 && response.status == 206 && contentRangeStartsAt(response.header("Content-Range"), resumeFrom)) {
        // continues where the cut-off body ended
      } else if (response.status >= 200 && response.status <= 299 && response.status != 206) {
        // With 300 bytes kept and a 200 answer, the hash and count go back to zero. Without the
        // truncation, a new body of 200 bytes would leave 100 old bytes behind it.
        if (state->have > 0) {  // the server sent the whole file again
          state->hash.reset();
          state->have = 0;
          if (::ftruncate(fd, 0) != 0) throw http::Error(http::Error::Code::cannotWriteToFile, std::strerror(errno));
        }
      } else {
        throw StageError::httpStatus(static_cast<int>(response.status), path);
      }
      // An early refusal before any body arrives: with 1,000 expected and 300 kept, 700 more fit
      // and 701 do not. A value that stoll cannot parse or hold raises a logic_error and is
      // ignored, as the check on each chunk still applies.
      if (auto length = response.header("Content-Length")) {
        try {
          if (std::stoll(*length) > expected - state->have) throw StageError::sizeMismatch(path);
        } catch (const std::logic_error&) {
        }
      }
    };
    request.onBodyChunk = [state, expected, fd, path, onBytes](const char* data, std::size_t size) {
      // Checked before writing, so the file never grows past the expected size. Subtracting on the
      // right avoids the overflow that adding to the count could cause.
      if (static_cast<std::int64_t>(size) > expected - state->have) throw StageError::sizeMismatch(path);
      pwriteAll(fd, data, size, state->have);
      state->hash.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), size));
      state->have += static_cast<std::int64_t>(size);
      if (onBytes) onBytes(static_cast<std::int64_t>(size));
    };

    bool finished = false;
    try {
      finished = co_await runTransferWithDeadline(session, std::move(request), remaining, context.token(),
                                                         context.sharedClock());
    } catch (const RedirectTo& redirect) {
      // Counted over the whole download, resumes included. With a limit of 3, the fourth redirect
      // fails.
      if (++hops > limits.maxRedirects) throw http::Error(http::Error::Code::httpTooManyRedirects);
      // A refused redirect is not followed: the transfer ends with the redirect response.
      if (!redirect.target || !approved(*redirect.target)) {
        throw StageError::httpStatus(static_cast<int>(redirect.status), label);
      }
      // Stays in force for later passes, so a resume goes to the last approved address and not
      // back to the first source.
      current = *redirect.target;
      continue;
    } catch (const http::Error& error) {
      const bool cutOff =
          error.kind() == http::Error::Code::networkConnectionLost || error.kind() == http::Error::Code::timedOut;
      // Tested before the resume, so a cancelled transfer that ends as a network error is reported
      // as a cancellation and not tried again.
      if (context.isCancelled()) throw exec::CancellationError();
      // A connection lost before the first byte is not resumed here; the error goes to the caller.
      // A timeout caused by the overall deadline may come this way too, but the next pass then
      // finds no time left.
      if (cutOff && state->have > 0 && resumes < limits.maxResumes) {
        ++resumes;
        continue;
      }
      throw;
    }
    if (!finished) throw http::Error(http::Error::Code::timedOut, "model file deadline");
    break;  // a complete answer by its own framing, short or not
  }
  // Flushes the data before the descriptor is handed over, so a write error that shows up late
  // fails the download.
  if (::fsync(temp.get()) != 0) posix::throwErrno(errno, "fsync");
  co_return DownloadedFile{std::move(temp), state->have, crypto::toHex(state->hash.finish())};
}

asio::awaitable<posix::UniqueFd> downloadVerified(exec::TaskContext context, ModelSnapshotDescriptor::File file,
                                                  boost::urls::url source, fs::path directory, TransferLimits limits,
                                                  std::function<void(std::int64_t)> onBytes) {
  DownloadedFile body = co_await downloadToUnnamedFile(std::move(context), std::move(source), std::move(directory),
                                                       file.sizeBytes, file.path, limits, std::move(onBytes));
  // Size comes first, so a short body is reported as a size mismatch and not as a wrong hash. On
  // either error the descriptor closes and the unnamed file disappears with it.
  if (body.sizeBytes != file.sizeBytes) throw StageError::sizeMismatch(file.path);
  // A plain string comparison, so the descriptor must spell its digest the way toHex does, letter
  // case included.
  if (body.sha256 != file.sha256) throw StageError::hashMismatch(file.path);
  // The explicit move is needed because co_return does not implicitly move a member of a local
  // object.
  co_return std::move(body.fd);
}

}  // namespace tolvane::ModelSnapshotStager
