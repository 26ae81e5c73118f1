// What the app-side runners share at both ends of a job: the options a task
// carries in its inline input, its input media as a local file (downloaded
// from its input URI, else decoded from inline base64 under the purpose's
// cap), and its result handed back: uploaded to the task's result PUT URL
// when it carries one, else inline as base64 when small, else (self-test
// tasks only) as its size and digest. Larger results without a PUT URL are
// refused, never truncated. Stateless; calls may run at once for different
// tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app/Networking/trusted_download_error.h"
#include "app/runner_result.h"
#include "app/task_assignment.h"
#include "platform/error/domain_error.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/json/strict_json.h"

namespace tolvane {
class TrustedDownload;
}

namespace tolvane::MediaRunnerIO {

// The most bytes of a result file read to try the inline road.
inline constexpr std::uint64_t kInlineFileMaxBytes = 196'608;
// The most base64 characters returned inline (147,456 bytes of data).
inline constexpr std::size_t kInlineResultMaxCharacters = 196'608;
inline constexpr char kSelfTestPrefix[] = "selftest-";
inline constexpr char kFallbackInlineKey[] = "input_b64";

class IOError : public DomainError {
 public:
  static constexpr char kDomain[] = "MediaRunnerIO.IOError";
  enum class Kind { noInput = 1, inlineTooLarge = 2, badBase64 = 3, resultTooLargeNoPutURL = 4 };

  static IOError noInput(const std::string& inlineKey);
  static IOError inlineTooLarge(std::int64_t cap);
  static IOError badBase64(const std::string& key);
  static IOError resultTooLargeNoPutURL(std::uint64_t bytes);
  Kind kind() const noexcept { return kind_; }

 private:
  IOError(Kind kind, const std::string& description);
  Kind kind_;
};

// The task's inline input when it is a JSON object; none when the task has
// no inline input, or it is not JSON or another value. Never fails.
std::optional<json::Json> inlineObject(const TaskAssignment& task);

// The task's inline input object with the entries of its inner "payload"
// object added where the top level has none (the "payload" entry stays).
// No inline input, unreadable JSON or a top level that is not an object give
// an empty object. Never fails.
json::Json payload(const TaskAssignment& task);

// The task's input as a local file: its input URI fetched through `download`
// when present and not empty (the inline fields are then not read); else
// the text under `inlineKey`, else under "input_b64", of payload(task)
// ("data:" URLs keep what follows their first comma; characters outside the
// base64 alphabet are skipped), decoded under the purpose's cap and written
// 0600 into the task's scratch directory (under `scratchRoot`, the app's
// when none) as "inline-<key>.<ext>" or "inline-input.<ext>". Throws
// IOError noInput, badBase64, inlineTooLarge, the downloader's and the task
// scratch's errors; a file whose writing fails is removed first.
asio::awaitable<std::filesystem::path> localFile(TaskAssignment task, TrustedDownloadPurpose purpose,
                                                 std::string inlineKey, std::string fileExtension,
                                                 const TrustedDownload& download, exec::CancelToken cancel = {},
                                                 std::optional<std::filesystem::path> scratchRoot = std::nullopt);

struct Uploaded {
  std::string uri;
};
struct Inline {
  std::string base64;
};
struct SelfTest {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};
using Delivery = std::variant<Uploaded, Inline, SelfTest>;

// Bytes uploaded when the task has a result PUT URL, else inline when their
// base64 fits, else a self-test's size and digest, else IOError
// resultTooLargeNoPutURL. Upload errors pass on.
asio::awaitable<Delivery> deliverBinary(std::string bytes, std::string contentType, TaskAssignment task);

// `file` lies in the task's scratch directory `scratch`. A file that is not
// regular fails with resultTooLargeNoPutURL carrying 0, whatever the task;
// then as deliverBinary, except that a file over kInlineFileMaxBytes is never
// read into memory (a self-test's is digested in 1 MiB pieces).
asio::awaitable<Delivery> deliverFile(std::filesystem::path file, std::string contentType, TaskAssignment task,
                                      std::filesystem::path scratch);

// The lower-case hex SHA-256 of a file's contents, read in 1 MiB pieces.
std::string sha256(const std::filesystem::path& file);

// Writes the delivery into a result object: uriKey → URI, b64Key → base64,
// or the self-test's "output_bytes", "output_sha256" and "note".
void merge(const Delivery& delivery, json::Json& object, const std::string& b64Key, const std::string& uriKey);

// Where a delivered result lies: the upload's URI, else "inline://result/<task id>".
std::string resultURI(const Delivery& delivery, const std::string& taskID);
// The result of a delivered file whose `document` (the delivery merged in)
// goes back inline, at resultURI().
RunnerResult deliveredResult(const Delivery& delivery, const std::string& taskID, double durationSeconds,
                             std::string engineUsed, const json::Json& document,
                             std::map<std::string, double> metering);

}  // namespace tolvane::MediaRunnerIO
