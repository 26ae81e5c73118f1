// The generation kinds that answer with one file (text-to-image, video), one
// record a kind as the app's runner of it drives the kind's method: the
// method and error enumeration, the compiled pin, the payload's defaults, the
// words the service's stages are shown with and the file it delivers. A
// runner of such a kind names its record and adds only what is its own: the
// payload's further fields, the reply's further checks and the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/Execution/flux_image_generation_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/video_generation_contract.h"

namespace tolvane {
namespace job_kinds {

// A service stage as the runner shows it: where its fraction starts and how
// far the stage's own done/total moves it, its words, and whether
// "<done> of <total>" follows them.
struct GenerationStage {
  std::string_view stage;
  double start = 0;
  double span = 0;
  std::string_view words;
  bool counted = false;
};

template <class Request, class Response, class ErrorEnum, class Echoed>
struct GenerationLane {
  using Error = ErrorEnum;
  Selector<Request, Response> method;
  std::string_view runtimeID;
  std::string_view modelID;
  // What the kind makes ("image", "video"), in its texts.
  std::string_view noun;
  // The compiled pin, and what its first stage downloads ("16 GB").
  std::string_view framework, repo, revision, firstUse;
  // What the payload may leave out.
  std::int64_t width = 0, height = 0, steps = 0;
  // The named stages, and the row of any other.
  std::span<const GenerationStage> stages;
  GenerationStage otherwise;
  // The output's name in the scratch directory and its content type.
  std::string_view filePrefix, extension, contentType;
  // The most the service's reply JSON may hold, and the request's field
  // its reply must repeat beyond task, runtime, model and geometry.
  std::size_t replyMaxBytes = 0;
  Echoed Request::*echoedRequest = nullptr;
  Echoed Response::*echoedResponse = nullptr;
};

inline constexpr GenerationStage kImageGenerationStages[] = {
    {"encoding_text", 0.12, 0, "Encoding the prompt\u2026"},
    {"loading_transformer", 0.25, 0, "Loading the image model\u2026"},
    {"denoising", 0.30, 0.55, "Generating: step ", true},
    {"decoding", 0.85, 0.10, "Decoding the image\u2026"},
};

using ImageGenerationLane =
    GenerationLane<XPCMLXImageGenerationRequest, XPCMLXImageGenerationResponse, XPCMLXImageGenerationContractError,
                   std::uint64_t>;
inline constexpr ImageGenerationLane kImageGenerationLane{.method = kMLXImageGenerationMethod,
                         .runtimeID = kFlux2RuntimeID,
                         .modelID = kFlux2ModelID,
                         .noun = "image",
                         .framework = "Flux2Image",
                         .repo = kFlux2ModelRepo,
                         .revision = kFlux2PinnedRevision,
                         .firstUse = "16 GB",
                         .width = 1024,
                         .height = 1024,
                         .steps = 4,
                         .stages = kImageGenerationStages,
                         .otherwise = {"", 0.20, 0, "Generating image\u2026"},
                         .filePrefix = "xpc-image-gen-",
                         .extension = ".png",
                         .contentType = "image/png",
                         .replyMaxBytes = 16'384,
                         .echoedRequest = &XPCMLXImageGenerationRequest::seed,
                         .echoedResponse = &XPCMLXImageGenerationResponse::seed};

inline constexpr GenerationStage kVideoGenerationStages[] = {
    {"encoding_text", 0.12, 0, "Encoding the prompt\u2026"},
    {"encoding_image", 0.16, 0, "Encoding the first frame\u2026"},
    {"loading_transformer", 0.20, 0, "Loading the video model\u2026"},
    {"denoising", 0.20, 0.65, "Generating: step ", true},
    {"decoding", 0.85, 0.10, "Decoding frames: ", true},
};

using VideoGenerationLane =
    GenerationLane<XPCVideoGenerationRequest, XPCVideoGenerationResponse, XPCVideoGenerationContractError,
                   std::int64_t>;
inline constexpr VideoGenerationLane kVideoGenerationLane{.method = kVideoGenerationMethod,
                         .runtimeID = kVideoGenerationRuntimeID,
                         .modelID = kWanModelID,
                         .noun = "video",
                         .framework = kWanFramework,
                         .repo = kWanModelRepo,
                         .revision = kWanPinnedRevision,
                         .firstUse = "34 GB",
                         .width = 832,
                         .height = 480,
                         .steps = 40,
                         .stages = kVideoGenerationStages,
                         .otherwise = {"", 0.20, 0, "Generating video\u2026"},
                         .filePrefix = "xpc-video-",
                         .extension = ".mp4",
                         .contentType = "video/mp4",
                         .replyMaxBytes = 262'144,
                         .echoedRequest = &XPCVideoGenerationRequest::frames,
                         .echoedResponse = &XPCVideoGenerationResponse::frames};

}  // namespace job_kinds
}  // namespace tolvane
