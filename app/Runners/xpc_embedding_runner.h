// Runner of workload "coreml_embed": sentence embeddings that the compute
// service computes from the system's English word vectors; the service picks
// the engine and names it in its reply. Plain: the texts go over the link and
// the result comes back inline. Sealed: the encrypted input is downloaded and
// handed over with the signed sealed manifest, and the encrypted output is
// uploaded unread; the app never holds the plaintext.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Runners/runner_steps.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

class TrustedDownload;

class XPCEmbeddingRunner : public TwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "coreml_embed";
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::size_t kSealedInputMaxBytes = 1'048'592;  // 1 MiB + 16

  // `download` null: TrustedDownload::shared().
  XPCEmbeddingRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                     std::shared_ptr<const TrustedDownload> download = nullptr);

  // The texts of a plain payload, from the first shape that matches: a list
  // of texts, one text, "payload"."input" (list, then text), "input" (list,
  // then text), "payload" as one text.
  static std::vector<std::string> textsOf(std::string_view payload);
  // The same with the caller's texts for a payload that does not parse (its
  // prefix, before the parser's description) and one of another shape.
  struct InputMessages {
    std::string parseFailurePrefix = "Failed to parse embedding input: ";
    std::string shapeRejection = "input_rejected: embedding input shape is unrecognized";
  };
  static std::vector<std::string> textsOf(std::string_view payload, const InputMessages& messages);
  // The JSON text named by a plain job's input URI: fetched, read whole under
  // the JSON download cap, checked to be UTF-8, and the file removed.
  static asio::awaitable<std::string> fetchedPayload(const TrustedDownload& download, std::string inputURI,
                                                     std::string taskId, exec::CancelToken token);

 protected:
  // A refused task is still held, so that its teardown forgets the cancelled id.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  asio::awaitable<std::string> payloadOf(TaskAssignment task);
};

}  // namespace tolvane
