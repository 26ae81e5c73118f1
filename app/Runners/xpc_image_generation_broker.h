// Runners of the diffusion image workloads, "sd_mlx" (StableDiffusionRunner)
// and "mlx_image" (MLXImageRunner): both hand every task to the same broker
// steps under their own runtime id, which is the workload the signed model
// manifest must authorise, is echoed in the request and names the engine.
// The preset comes from the task's model id and the payload's "model"
// (default "sd-turbo"), never from the runtime id.
//
// Plain: prompt and controls from the inline input, the preset's snapshot
// authorised against its compiled pin, staged and verified in the shared
// model store and authorised again, one request to the compute service's
// isolated no-network diffusion worker, the returned PNG copied into the
// task's scratch directory and delivered inline or uploaded. Sealed: the
// prompt travels as ciphertext the app never reads; the encrypted output
// bundle is uploaded unread.
//
// Preparation, cancel and teardown are the runner frame's: a cancel or
// teardown during the request reaches the service as "cancel:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/image_generation_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Runners/xpc_runner_frame.h"
#include "packages/sabledraw/preset.h"
#include "platform/json/strict_json.h"

namespace tolvane {

namespace ImageGenerationCore {

// Retired names (trimmed, lower-cased) and the catalogue id to use instead.
std::optional<std::string> retiredReplacement(std::string_view name);
// A name to its preset: executionFailed for a retired name ("Model '…' is no
// longer available. Use '…'.") and for a name outside the catalogue
// ("Unknown image model '…' — available: sd-turbo, …").
const sabledraw::StableDiffusionConfiguration& resolve(const std::string& name);
// The preset of a job: the requested model id, else the payload's hint, else
// "sd-turbo". A hint that resolves to another repository than the requested
// id is refused (executionFailed); one that resolves to nothing is ignored
// when an id was requested.
const sabledraw::StableDiffusionConfiguration& configuration(const std::optional<std::string>& requestedModelId,
                                                             const std::optional<std::string>& payloadHint);
// An image edge option: clamped to 256 … 1024, rounded down to a multiple of 64.
std::int64_t edge(std::int64_t value);

// The plain request from a payload, the preset and the runtime id: prompt
// (required, not blank; sent untrimmed), negative prompt, steps (else the
// preset's, clamped to 1 … 50), size, width and height (else the native
// edge), seed (not negative, else the preset's clock seed from `now`). Validated; the
// contract's error passes on.
XPCImageGenerationRequest request(const json::Json& payload, const sabledraw::StableDiffusionConfiguration& preset,
                                  const std::string& taskID, const std::string& runtimeID,
                                  const std::string& signedManifestJSON, exec::WallTime now);

}  // namespace ImageGenerationCore

class XPCImageGenerationBroker : public XPCRunnerFrame {
 public:
  static constexpr char kFramework[] = "StableDiffusion";
  static constexpr const auto& kPlainMethod = job_kinds::kImageGeneration.plain;
  static constexpr const auto& kSealedMethod = job_kinds::kImageGeneration.sealed;
  static constexpr std::size_t kReplyMaxBytes = 16'384;
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::int64_t kSealedInputMinBytes = 16;
  static constexpr std::int64_t kSealedInputMaxBytes = 266'240;
  static constexpr std::int64_t kSealedOutputMaxBytes = job_kinds::kImageGeneration.sealedOutputMaximumBytes;
  static constexpr char kSealedContentType[] = "application/vnd.tolvane.image-generation-bundle";

  // The service's plain reply checked against the request: malformedResponse
  // when oversized, undecodable, for another task, runtime or model; the
  // response's own validation error passes on.
  static XPCImageGenerationResponse checkedReply(const std::string& reply, const XPCImageGenerationRequest& request);

 protected:
  XPCImageGenerationBroker(asio::any_io_executor executor, XPCRunnerEnvironment environment, const char* runtimeID);

  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::gpu; }

 private:
  asio::awaitable<RunnerResult> runPlain(TaskAssignment task, Progress progress);
  asio::awaitable<RunnerResult> runSealed(TaskAssignment task, Progress progress);
  ModelAuthorization authorization(const sabledraw::StableDiffusionConfiguration& preset, const char* changed) const;

  const std::string runtimeID_;
};

class StableDiffusionRunner final : public XPCImageGenerationBroker {
 public:
  static constexpr char kWorkloadID[] = "sd_mlx";
  StableDiffusionRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCImageGenerationBroker(std::move(executor), std::move(environment), kWorkloadID) {}
};

class MLXImageRunner final : public XPCImageGenerationBroker {
 public:
  static constexpr char kWorkloadID[] = "mlx_image";
  MLXImageRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCImageGenerationBroker(std::move(executor), std::move(environment), kWorkloadID) {}
};

}  // namespace tolvane
