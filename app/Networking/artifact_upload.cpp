/*
 * Checks the destination first, builds a PUT from a content type, a length and a body, sends it
 * over the pinned bridge session and reads the result URI from the reply. The two upload routines
 * share that path and differ in the body: one holds bytes in memory, the other streams a
 * descriptor opened beneath the scratch directory. A refused target therefore costs neither a file
 * open nor a connection. Building a named URL is a separate step for callers to take beforehand,
 * so the policy check judges the finished URL, name included.
 */
#include "app/Networking/artifact_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/Networking/outbound_network_policy.h"
#include "app/Networking/pinned_session.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using UploadError = ArtifactUpload::UploadError;

// Text that is no URI at all gives badURL, while a well-formed URI that breaks the policy gives
// networkPolicyRejected.
boost::urls::url checkedTarget(const std::string& target) {
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) throw UploadError::badURL(target);
  boost::urls::url url(*parsed);
  try {
    // The policy's own reason is dropped in the catch below, so callers learn that the target was
    // refused but not which rule it broke.
    OutboundNetworkPolicy::validateArtifactBridge(url, /*allowResultName=*/true);
  } catch (const OutboundNetworkPolicy::PolicyError&) {
    throw UploadError::networkPolicyRejected();
  }
  return url;
}

http::Request putRequest(boost::urls::url url, std::string contentType, std::uint64_t length) {
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::move(contentType)}, {"Content-Length", std::to_string(length)}};
  return request;
}

[[noreturn]] void throwOpenError(int code, const std::string& path) {
  // A symbolic link (ELOOP) or a file where a folder belongs is not a file of the scratch.
  if (code == ELOOP || code == ENOTDIR) throw UploadError::invalidFile();
  // Anything else, such as ENOENT for a missing file, keeps its system error code.
  throw std::system_error(code, std::generic_category(), "open " + path);
}

// Opens `path` beneath the scratch directory, one component at a time, never
// following a link and never leaving the directory.
posix::UniqueFd openInScratch(const std::filesystem::path& scratchDirectory, const std::string& path) {
  std::filesystem::path relative(path);
  // The rewrite works on the text alone: with scratch /tmp/task, /tmp/task/out/a.bin becomes
  // out/a.bin, while /tmp/other/a.bin becomes ../other/a.bin and fails on its ".." below.
  if (relative.is_absolute()) relative = relative.lexically_relative(scratchDirectory);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    // A trailing slash yields an empty last component and is refused too, as is "out/../a.bin",
    // although it would stay inside.
    if (text.empty() || text == "." || text == ".." || text == "/") throw UploadError::invalidFile();
    parts.push_back(text);
  }
  if (parts.empty()) throw UploadError::invalidFile();
  posix::UniqueFd directory(::open(scratchDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) throwOpenError(errno, scratchDirectory.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each folder is opened relative to the descriptor of its parent, so renaming or replacing a
    // folder already passed cannot redirect the walk.
    posix::UniqueFd next(::openat(directory.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throwOpenError(errno, path);
    directory = std::move(next);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; put() then turns the FIFO
  // away by its file type.
  posix::UniqueFd file(::openat(directory.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) throwOpenError(errno, path);
  return file;
}

}  // namespace

UploadError UploadError::badURL(std::string target) {
  // The description has to be built before the next statement moves the target away.
  std::string description = "Invalid result upload URL: " + target;
  return UploadError(Kind::badURL, 0, std::move(target), description);
}
UploadError UploadError::httpStatus(std::int64_t status, std::string excerpt) {
  std::string description = "Result upload failed (HTTP " + std::to_string(status) + "): " + excerpt;
  return UploadError(Kind::httpStatus, status, std::move(excerpt), description);
}
UploadError UploadError::invalidFile() {
  return UploadError(Kind::invalidFile, 0, {}, "Result upload requires a regular file");
}
UploadError UploadError::missingResultURI() {
  return UploadError(Kind::missingResultURI, 0, {}, "Result upload succeeded but returned no result_uri");
}
UploadError UploadError::networkPolicyRejected() {
  return UploadError(Kind::networkPolicyRejected, 0, {}, "Result upload destination is not an approved Tolvane server");
}

// Any 2xx status must carry a JSON object with a non-empty result_uri. Malformed JSON or a wrongly
// typed field leaves as json::JsonError, not as UploadError.
std::string ArtifactUpload::responseURI(const http::Response& response) {
  if (response.status >= 200 && response.status <= 299) {
    const json::Json body = json::parse(response.body);
    json::asObject(body, "");
    json::optionalBool(body, "ok");  // read for its type only
    std::optional<std::string> uri = json::optionalString(body, "result_uri");
    // An absent, null or empty URI all end in missingResultURI.
    if (uri && !uri->empty()) return *uri;
    throw UploadError::missingResultURI();
  }
  const std::string_view body = response.body;
  // A body that is not valid UTF-8 gives an empty excerpt, and the status is still reported.
  std::string excerpt = unicode::isValidUtf8(body) ? unicode::truncateGraphemes(body, kExcerptLength) : std::string();
  throw UploadError::httpStatus(response.status, std::move(excerpt));
}

// Parameters are taken by value because the coroutine starts only when awaited, when a caller's
// temporaries may be gone.
boost::asio::awaitable<std::string> ArtifactUpload::upload(std::string bytes, std::string contentType,
                                                           std::string target) {
  boost::urls::url url = checkedTarget(target);
  // The size has to be read here, before the body is moved out of `bytes`.
  http::Request request = putRequest(std::move(url), std::move(contentType), bytes.size());
  request.body = std::move(bytes);
  http::Response response = co_await PinnedSession::artifactBridge().send(std::move(request));
  co_return responseURI(response);
}

boost::asio::awaitable<std::string> ArtifactUpload::put(std::string path, std::string contentType,
                                                        std::string target, std::filesystem::path scratchDirectory) {
  boost::urls::url url = checkedTarget(target);
  posix::UniqueFd fd = openInScratch(scratchDirectory, path);
  struct stat info {};
  // The check queries the open descriptor, not the path, so it describes the very file that is
  // streamed.
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat " + path);
  if (!S_ISREG(info.st_mode) || info.st_size < 0) throw UploadError::invalidFile();
  const auto length = static_cast<std::uint64_t>(info.st_size);
  http::Request request = putRequest(std::move(url), std::move(contentType), length);
  // The body refers to the raw descriptor, so `fd` must stay open until send() completes; as a
  // local of the coroutine it does.
  request.body = http::FileBody{fd.get(), 0, length};
  http::Response response = co_await PinnedSession::artifactBridge().send(std::move(request));
  co_return responseURI(response);
}

std::string ArtifactUpload::namedURL(std::string_view target, std::string_view name) {
  std::string out(target);
  // A target that already has a query gets "&name=", any other "?name=".
  out += target.find('?') != std::string_view::npos ? '&' : '?';
  out += "name=";
  // Ill-formed text cannot be escaped character by character: it goes as it is.
  if (!unicode::isValidUtf8(name)) return out.append(name);
  // Letters, marks and numbers of any script stay as they are, with "-._~";
  // every other character becomes %XX per UTF-8 byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t at = 0; at < name.size();) {
    const auto lead = static_cast<unsigned char>(name[at]);
    // The lead byte alone gives the sequence length, and name[at + i] stays in bounds, only
    // because the text passed the UTF-8 check above.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask strips the length bits from the lead byte. For C3 A9 the length is 2 and the mask
    // 0x1F, leaving 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
    char32_t codePoint = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) codePoint = (codePoint << 6) | (static_cast<unsigned char>(name[at + i]) & 0x3F);
    const std::string_view character = name.substr(at, length);
    if (unicode::isLetterMarkOrNumber(codePoint) || character == "-" || character == "." || character == "_" ||
        character == "~") {
      out += character;
    } else {
      for (const char byte : character) {
        out += '%';
        // Without the unsigned cast, a byte from 0x80 up could be negative as a char and index
        // outside kHex.
        out += kHex[static_cast<unsigned char>(byte) >> 4];
        out += kHex[static_cast<unsigned char>(byte) & 0xF];
      }
    }
    at += length;
  }
  return out;
}

}  // namespace tolvane
