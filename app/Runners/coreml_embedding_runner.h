// The in-process runner of "coreml_embed": sentence embeddings computed in the
// app, without the compute service. The registry never constructs it (the
// service-side runner serves the workload); it is kept beside that runner and
// tested directly.
//
// The preferred backend's model is a package of the original platform's model
// format, which nothing here loads: that backend is always absent, so every
// job runs on the system's English word vectors (the mean of the vectors of a
// text's words, L2-normalised) and says so in its "fallback_reason". Nothing
// is cached between jobs: each one opens the vector file again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Runners/kept_task_runner.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/language/word_vectors.h"

namespace tolvane {

class TrustedDownload;

// A backend's failure; what() is its text unchanged.
class EmbeddingBackendError : public DomainError {
 public:
  enum class Kind { unavailable, unsupportedModelShape, invalidOutput };
  static constexpr const auto& kDomain = error_domain::kEmbeddingBackend;
  EmbeddingBackendError(Kind kind, const std::string& text)
      : DomainError(kDomain, static_cast<int>(kind), text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// How a response's vectors were made.
struct EmbeddingBackendMetadata {
  std::string name;
  std::string modelLabel;
  std::string modelId;
  std::int64_t dimensions = 0;
  std::string computeUnits;
  std::string engineUsed;
  std::optional<std::string> fallbackReason;

  static EmbeddingBackendMetadata wordVectors(std::int64_t dimensions);
};

struct EmbeddingResponse {
  std::vector<std::vector<double>> vectors;
  std::int64_t tokenCount = 0;
  EmbeddingBackendMetadata backend;
};

class CoreMLEmbeddingRunner : public KeptTaskRunner {
 public:
  static constexpr char kWorkloadID[] = "coreml_embed";
  // More texts than this in one job are refused before any is embedded.
  static constexpr std::size_t kMaxTexts = 4'096;

  // `wordVectors`: the vector file (default language::englishWordVectorsPath());
  // `download` null: TrustedDownload::shared().
  CoreMLEmbeddingRunner(asio::any_io_executor executor, std::optional<std::filesystem::path> wordVectors = {},
                        std::shared_ptr<const TrustedDownload> download = nullptr);

  // The word-vector backend: one vector and the word count per text, with the
  // progress of the texts done (0.05 .. 0.95 of the backend's own scale).
  static EmbeddingResponse embedWithWordVectors(const language::WordVectors& words,
                                                const std::vector<std::string>& texts, const Progress& progress);
  // The result document: "object", "data", "model", "usage", "tolvane", in that order.
  static std::string responseJSON(const EmbeddingResponse& response);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<std::vector<std::string>> parseInputs(TaskAssignment task);

  std::filesystem::path wordVectors_;
  std::shared_ptr<const TrustedDownload> download_;
};

}  // namespace tolvane
