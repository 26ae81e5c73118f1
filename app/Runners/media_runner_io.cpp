/*
 * Turns a task's media input into a local file and a runner's output into a Delivery. localFile
 * downloads when the task has an input URI; otherwise it decodes base64 from the options payload
 * builds and writes it to the task's scratch directory. deliverFile uploads, or passes a small
 * file's bytes to deliverBinary, which decides again by encoded length; self-test tasks with
 * output too large to inline get only a size and a digest. merge writes the Delivery into the
 * result document, which deliveredResult then serializes, so merge has to come first.
 */
#include "app/Runners/media_runner_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::MediaRunnerIO {
namespace {

namespace fs = std::filesystem;

// digestOf holds one piece of this size at a time, so hashing a large file does not need the file
// in memory.
constexpr std::size_t kDigestPieceBytes = 1'048'576;

// An empty URI counts as none, so such a task takes the inline road.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The whole file read from one descriptor.
std::string readAll(int fd, std::uint64_t size) {
  // The size was taken from fstat earlier, so bytes appended to the file since then are not read.
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread may return fewer bytes than asked, hence the loop; it takes its own offset and leaves
    // the descriptor's position alone.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) posix::throwErrno(errno, "result file");
    if (n == 0) throw IOError::resultTooLargeNoPutURL(0);  // shrank while read
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string digestOf(int fd) {
  crypto::Sha256 hash;
  std::string piece(kDigestPieceBytes, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) posix::throwErrno(errno, "result file");
    if (n == 0) break;
    hash.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return crypto::toHex(hash.finish());
}

// '=' is kept because the size calculation needs the padding; other characters, such as line
// breaks, are skipped by decodeInline.
bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The inline text's bytes under `cap`. The size is worked out from the text
// before anything is decoded, so an oversized input is never allocated.
std::vector<std::uint8_t> decodeInline(std::string_view text, const std::string& key, std::int64_t cap) {
  // "data:image/png;base64,QUJD" is cut to "QUJD".
  if (text.starts_with("data:")) {
    const auto comma = text.find(',');
    // The pieces around the first comma, empty ones dropped: the last is kept.
    if (comma != std::string_view::npos && comma + 1 < text.size()) text = text.substr(comma + 1);
    else if (comma != std::string_view::npos) text = text.substr(0, comma);
  }
  std::string body;
  body.reserve(text.size());
  for (char c : text)
    if (isBase64Character(c)) body.push_back(c);
  // After this check the body has at least four characters, so reading its last two below stays in
  // range.
  if (body.empty() || body.size() % 4 != 0) throw IOError::badBase64(key);
  // Four characters stand for three bytes, less one for each '=' at the end: "QUI=" gives 3 - 1 =
  // 2 and "QQ==" gives 1.
  std::uint64_t decoded = body.size() / 4 * 3;
  if (body.back() == '=') --decoded;
  if (body[body.size() - 2] == '=') --decoded;
  if (decoded > static_cast<std::uint64_t>(cap)) throw IOError::inlineTooLarge(cap);
  std::optional<std::vector<std::uint8_t>> bytes = json::base64Decode(body);
  if (!bytes) throw IOError::badBase64(key);
  return std::move(*bytes);
}

// The pointer refers into `object`, which must outlive it unchanged. A missing key and a value
// that is no string both give null.
const std::string* textAt(const json::Json& object, const std::string& key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The Kind's numeric value becomes the error's code, so renumbering Kind changes the codes that
// callers see.
IOError::IOError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

IOError IOError::noInput(const std::string& inlineKey) {
  return {Kind::noInput, "input_rejected: No input found \u2014 provide input_uri or " + inlineKey};
}

IOError IOError::inlineTooLarge(std::int64_t cap) {
  return {Kind::inlineTooLarge, "Inline input exceeds " + std::to_string(cap) + " bytes"};
}

IOError IOError::badBase64(const std::string& key) {
  return {Kind::badBase64, "Field '" + key + "' is not valid base64"};
}

IOError IOError::resultTooLargeNoPutURL(std::uint64_t bytes) {
  return {Kind::resultTooLargeNoPutURL, "Result is " + std::to_string(bytes) +
                                            " bytes \u2014 exceeds the inline cap and the task carries no result_put_url"};
}

// Missing input, unparsable text and JSON that is no object all give nullopt; the caller cannot
// tell them apart.
std::optional<json::Json> inlineObject(const TaskAssignment& task) {
  if (!task.inlineInputJSON) return std::nullopt;
  std::optional<json::Json> object;
  try {
    object = json::parse(*task.inlineInputJSON);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!object->is_object()) return std::nullopt;
  return object;
}

// Outer keys win over those of "payload": {"a":1,"payload":{"a":2,"b":3}} gives a = 1 and b = 3.
// The language runners do the reverse for their texts.
json::Json payload(const TaskAssignment& task) {
  std::optional<json::Json> parsed = inlineObject(task);
  if (!parsed) return json::Json::object();
  json::Json object = std::move(*parsed);
  const auto inner = object.find("payload");
  if (inner != object.end() && inner->is_object()) {
    // A copy, because adding keys to `object` while walking a value inside it could invalidate
    // what is being walked.
    const json::Json nested = *inner;
    for (const auto& [key, value] : nested.items())
      if (!object.contains(key)) object[key] = value;
  }
  return object;
}

// `download` is held by reference, so it must outlive the awaitable; the other arguments except it
// are copies owned by the coroutine.
asio::awaitable<fs::path> localFile(TaskAssignment task, TrustedDownloadPurpose purpose, std::string inlineKey,
                                    std::string fileExtension, const TrustedDownload& download,
                                    exec::CancelToken cancel, std::optional<fs::path> scratchRoot) {
  if (present(task.inputURI)) {
    asio::awaitable<fs::path> fetch = download.fetch(*task.inputURI, purpose, task.id, cancel);
    co_return co_await std::move(fetch);
  }
  // `text` will point into this object, so it has to live until the decoding is done.
  const json::Json options = payload(task);
  const std::string* text = textAt(options, inlineKey);
  std::string key = inlineKey;
  std::string name = "inline-" + inlineKey + "." + fileExtension;
  if (!text) {
    text = textAt(options, kFallbackInlineKey);
    // The key changes together with the text, so a base64 error names the field that was really
    // read.
    key = kFallbackInlineKey;
    name = "inline-input." + fileExtension;
  }
  if (!text) throw IOError::noInput(inlineKey);
  // Decoding comes before the directory is opened, so a refused input leaves no file behind.
  const std::vector<std::uint8_t> bytes = decodeInline(*text, key, trustedDownloadByteCap(purpose));

  const auto directory = scratchRoot ? TaskScratch::DirectoryLease::open(task.id, *scratchRoot)
                                     : TaskScratch::openDirectory(task.id);
  const std::shared_ptr<TaskScratch::OpenedFile> file = directory->createFile(name);
  try {
    posix::writeAll(file->handle(), crypto::ByteView(bytes.data(), bytes.size()));
    if (::fsync(file->handle()) != 0) posix::throwErrno(errno, "inline input");
    file->close();
  } catch (...) {
    // A failed write, fsync or close asks for the partial file's removal before the error goes on.
    file->removeIfStillBound();
    throw;
  }
  co_return file->url();
}

asio::awaitable<Delivery> deliverBinary(std::string bytes, std::string contentType, TaskAssignment task) {
  if (present(task.resultPutURL)) {
    asio::awaitable<std::string> upload = ArtifactUpload::upload(std::move(bytes), contentType, *task.resultPutURL);
    std::string uri = co_await std::move(upload);
    co_return Uploaded{std::move(uri)};
  }
  std::string base64 = json::base64Encode(bytes);
  // The limit is on encoded characters, about four for every three bytes of output.
  if (base64.size() <= kInlineResultMaxCharacters) co_return Inline{std::move(base64)};
  // Reached only when the output is too large to inline; a small self-test result is delivered
  // inline like others.
  if (task.id.starts_with(kSelfTestPrefix))
    co_return SelfTest{bytes.size(), crypto::toHex(crypto::Sha256::hash(bytes))};
  throw IOError::resultTooLargeNoPutURL(bytes.size());
}

asio::awaitable<Delivery> deliverFile(fs::path file, std::string contentType, TaskAssignment task, fs::path scratch) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer, which the regular-file check then refuses.
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) posix::throwErrno(errno, "result file");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) posix::throwErrno(errno, "result file");
  if (!S_ISREG(status.st_mode) || status.st_size < 0) throw IOError::resultTooLargeNoPutURL(0);
  if (present(task.resultPutURL)) {
    asio::awaitable<std::string> put = ArtifactUpload::put(file.string(), contentType, *task.resultPutURL, scratch);
    std::string uri = co_await std::move(put);
    co_return Uploaded{std::move(uri)};
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // This limit is on raw bytes, checked before the file is read into memory; deliverBinary still
  // applies its own to the base64.
  if (size <= kInlineFileMaxBytes) {
    asio::awaitable<Delivery> inlined = deliverBinary(readAll(fd.get(), size), std::move(contentType), std::move(task));
    co_return co_await std::move(inlined);
  }
  if (task.id.starts_with(kSelfTestPrefix)) co_return SelfTest{size, digestOf(fd.get())};
  throw IOError::resultTooLargeNoPutURL(size);
}

std::string sha256(const fs::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) posix::throwErrno(errno, "file");
  return digestOf(fd.get());
}

void merge(const Delivery& delivery, json::Json& object, const std::string& b64Key, const std::string& uriKey) {
  if (const auto* uploaded = std::get_if<Uploaded>(&delivery)) {
    object[uriKey] = uploaded->uri;
  } else if (const auto* inlined = std::get_if<Inline>(&delivery)) {
    object[b64Key] = inlined->base64;
  } else {
    // This branch relies on SelfTest being the only alternative left; a further one in Delivery
    // would make std::get throw.
    const auto& selfTest = std::get<SelfTest>(delivery);
    object["output_bytes"] = selfTest.bytes;
    object["output_sha256"] = selfTest.sha256;
    object["note"] = "selftest run \u2014 output not uploaded";
  }
}

// Inline and self-test deliveries share the same URI form, since neither has an uploaded address.
std::string resultURI(const Delivery& delivery, const std::string& taskID) {
  if (const auto* uploaded = std::get_if<Uploaded>(&delivery)) return uploaded->uri;
  return "inline://result/" + taskID;
}

RunnerResult deliveredResult(const Delivery& delivery, const std::string& taskID, double durationSeconds,
                             std::string engineUsed, const json::Json& document,
                             std::map<std::string, double> metering) {
  RunnerResult result;
  result.taskId = taskID;
  result.resultURI = resultURI(delivery, taskID);
  result.durationSeconds = durationSeconds;
  result.engineUsed = std::move(engineUsed);
  result.inlineResultJSON = json::dump(document);
  result.metering = std::move(metering);
  return result;
}

}  // namespace tolvane::MediaRunnerIO
