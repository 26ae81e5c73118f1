// The in-process runner of "mlx_vlm": a prompt about an image answered inside
// the app by the in-house engine's request service (libnerrin's C
// interface) instead of the compute service. The registry never constructs
// it (the service-side runner serves the workload); it is tested directly.
//
// The engine's request takes one RGB image beside one user message, so a job
// with more than one image is refused. The task's images are the vision
// inputs' pictures (a PDF's pages drawn), scaled by area to the size the
// model's tower asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Runners/mlx_inference_runner.h"
#include "platform/exec/clock.h"

struct nerrin_service;

namespace tolvane {

class TrustedDownload;

// A vision-language model served by one engine request service.
class InProcessVisionModel {
 public:
  struct Answer {
    std::string text;
    std::int64_t promptTokens = 0;
    std::int64_t generatedTokens = 0;
    bool cancelled = false;
  };
  struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, R G B
  };

  // The engine's service runs on `clock`, which also dates the requests, so
  // both sides judge a deadline by the same time. Throws
  // std::invalid_argument without a clock, std::runtime_error with the engine's text.
  static std::shared_ptr<InProcessVisionModel> load(const std::filesystem::path& folder,
                                                    const InProcessLanguageModel::LoadOptions& options,
                                                    std::shared_ptr<exec::Clock> clock);
  ~InProcessVisionModel();
  InProcessVisionModel(const InProcessVisionModel&) = delete;
  InProcessVisionModel& operator=(const InProcessVisionModel&) = delete;

  // The size the tower takes an image of this size at, and its token count.
  struct Geometry {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t tokens = 0;
  };
  Geometry geometry(std::int32_t width, std::int32_t height) const;

  // One generation with the model to itself, the images (each at its tower
  // size) in the prompt's order: `onTokens` hears the count of tokens
  // generated so far and returns false to stop; a stop, or `cancel`, ends the
  // engine's request early (the answer says it was cancelled).
  Answer generate(const std::string& prompt, const std::vector<Image>& images, std::int64_t maxTokens,
                  double temperature,
                  double topP, std::optional<std::int64_t> seed, const exec::CancelToken& cancel,
                  const std::function<bool(std::int64_t)>& onTokens);

 private:
  InProcessVisionModel(nerrin_service* service, std::shared_ptr<exec::Clock> clock)
      : clock_(std::move(clock)), service_(service) {}
  std::mutex exclusive_;
  // Read by the engine's threads until the service is freed.
  std::shared_ptr<exec::Clock> clock_;
  nerrin_service* service_;
};

// The whole of `image` scaled by area averages to width x height.
InProcessVisionModel::Image scaledImage(const InProcessVisionModel::Image& image, std::int32_t width,
                                        std::int32_t height);

class MLXVLMRunner : public InProcessModelRunner {
 public:
  static constexpr char kWorkloadID[] = "mlx_vlm";
  static constexpr std::int64_t kDefaultTokenLimit = 512;

  // `download` null: TrustedDownload::shared(), for the task's image inputs.
  MLXVLMRunner(asio::any_io_executor executor, InProcessModelEnvironment environment = {},
               std::shared_ptr<const TrustedDownload> download = nullptr);

  // The progress denominator of "max_tokens": its integer value clamped to
  // 16..8,192, else 512.
  static std::int64_t tokenLimit(const json::Json& payload);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;

 private:
  InProcessModelEnvironment environment_;
  std::shared_ptr<const TrustedDownload> download_;
  // Touched only on the runner's strand.
  std::map<std::string, std::shared_ptr<InProcessVisionModel>> containers_;
};

}  // namespace tolvane
