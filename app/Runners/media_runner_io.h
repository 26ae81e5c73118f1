// How a runner hands back a result file: uploaded to the task's result PUT
// URL when it carries one, else inline as base64 when small, else (self-test
// tasks only) as its size and digest. Larger files without a PUT URL are
// refused, never truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "app/task_assignment.h"
#include "platform/exec/asio.h"
#include "platform/json/strict_json.h"

namespace tolvane::MediaRunnerIO {

// The most bytes delivered inline.
inline constexpr std::uint64_t kInlineFileMaxBytes = 196'608;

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

// `file` lies in the task's scratch directory `scratch`. A file that is not
// regular, or too large to inline without a PUT URL (and not a self-test),
// fails with RunnerError executionFailed "Result is N bytes — exceeds the
// inline cap and the task carries no result_put_url". Upload errors pass on.
asio::awaitable<Delivery> deliverFile(std::filesystem::path file, std::string contentType, TaskAssignment task,
                                      std::filesystem::path scratch);

// Writes the delivery into a result object: uriKey → URI, b64Key → base64,
// or the self-test's "output_bytes", "output_sha256" and "note".
void merge(const Delivery& delivery, json::Json& object, const std::string& b64Key, const std::string& uriKey);

// Copies the file behind the service's handle `source`, from its start, into
// `target` (created 0600, never over an existing name) in 1 MiB pieces, never
// holding it whole. More or fewer than `expected` bytes call `mismatch`,
// which throws. Read and write errors pass on as std::system_error; the
// caller removes the copy on failure.
void copyServiceFile(int source, const std::filesystem::path& target, std::int64_t expected,
                     const std::function<void()>& mismatch);

}  // namespace tolvane::MediaRunnerIO
