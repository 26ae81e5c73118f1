// Runner of workload "coreml_upscale": one to four images enlarged fourfold
// by the compute service's RRDB network from one signed single-file weights
// artifact ("real-esrgan-x4"). The runner authorises the artifact against
// the signed model manifest and the pin compiled into the build, takes the
// weights from the app's model cache (never downloading them), verifies them,
// and hands the service two read handles: the bounded image payload and the
// weights. Plain: the result JSON comes back inline. Sealed: the ciphertext
// goes in with the same weights handle, and the encrypted output is copied
// into task scratch and uploaded unread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Execution/upscale_contract.h"
#include "app/Runners/kind_runner.h"
#include "app/Runners/runner_steps.h"

namespace tolvane {

class ModelManager;

// The weights artifact the build is pinned to: the manifest must name exactly this.
struct UpscaleModelPin {
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;

  // The build's pin (CMake TOLVANE_UPSCALE_PIN_URL, _SHA256, _SIZE); none
  // when the build carries none, and then the workload is not offered.
  static std::optional<UpscaleModelPin> compiled();
#if TOLVANE_TESTING
  // Test builds only: the pin of a test's own artifact in place of the build's.
  static void setTestingOverride(std::optional<UpscaleModelPin> pin);
#endif
};

class XPCCoreMLUpscaleRunner : public KindRunner<job_kinds::workloads::kCoreMLUpscale, TwoRoadRunner> {
 public:
  static constexpr const char* kPlainEngine = kEngineUsed;
  static constexpr const char* kSealedEngine = kSealedEngineUsed;
  static constexpr char kModelID[] = "real-esrgan-x4";
  static constexpr std::size_t kMaxImages = 4;

  // `models` null: a manager over the app's default model cache.
  XPCCoreMLUpscaleRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment, UpscaleModelPin pin,
                         std::shared_ptr<ModelManager> models = nullptr);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  struct Authorized {
    std::filesystem::path weights;
    std::string signedManifestJSON;  // the fresh document's envelope
  };
  asio::awaitable<Authorized> authorize(bool sealed, Progress progress);
  asio::awaitable<xpc::Message> call(std::string method, std::string requestJSON, posix::UniqueFd input,
                                     posix::UniqueFd weights);

  UpscaleModelPin pin_;
  std::shared_ptr<ModelManager> models_;
};

}  // namespace tolvane
