// The parts of the video pipeline that need no tensors: configurations, the
// size rules, the sigma schedule and the snapshot's checks.
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "compute-service/WanVideo/wan_video.h"

namespace tolvane::wan {

// The adjacent literals join into one string of undesired traits, such as overexposure, subtitles
// and deformed hands. It is model input, so any edit changes what the text encoder sees.
const char* const kDefaultNegativePrompt =
    "色调艳丽，过曝，静态，细节模糊不清，字幕，风格，作品，画作，画面，静止，整体发灰，最差质量，低质量，JPEG压缩残留，丑陋的，"
    "残缺的，多余的手指，画得不好的手部，画得不好的脸部，畸形的，毁容的，形态畸形的肢体，手指融合，静止不动的画面，杂乱的背景，"
    "三条腿，背景人很多，倒着走";

Shapes Shapes::ti2v5B() { return Shapes{}; }

// Only the sizes are reduced; fields not set here keep their defaults. The text encoder's width
// and the transformer's textDim must stay equal, because one produces what the other takes in.
Shapes Shapes::tiny() {
  Shapes s;
  s.text.vocabSize = 64;
  s.text.dim = 32;
  s.text.dimAttn = 32;
  s.text.dimFFN = 48;
  s.text.numHeads = 4;
  s.text.numLayers = 2;
  s.transformer.dim = 48;
  s.transformer.ffnDim = 64;
  s.transformer.freqDim = 32;
  s.transformer.textDim = 32;
  s.transformer.numHeads = 2;  // head width 24: rotary pairs 4 + 4 + 4
  s.transformer.numLayers = 2;
  s.vae.decoderDim = 4;
  s.vae.encoderDim = 4;
  return s;
}

VideoError::VideoError(Kind kind, std::string payload, const std::string& message)
    : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind), payload_(std::move(payload)) {}

VideoError VideoError::missingComponent(const std::string& name) {
  return VideoError(Kind::missingComponent, name, "video model component is missing or unreadable: " + name);
}

VideoError VideoError::configMismatch(const std::string& key) {
  return VideoError(Kind::configMismatch, key, "video model configuration does not match at " + key);
}

// The payload puts the expected shape first and the actual one second, as in "[1, 2] [3, 4]",
// while the message names them the other way round.
VideoError VideoError::imageSize(std::vector<std::int64_t> expected, std::vector<std::int64_t> got) {
  const auto text = [](const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
  };
  const std::string payload = text(expected) + " " + text(got);
  return VideoError(Kind::imageSize, payload,
                    "conditioning image has shape " + text(got) + ", expected " + text(expected));
}

ImageInputError::ImageInputError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind),
                  kind == Kind::undecodable ? "conditioning image cannot be decoded"
                                            : "conditioning image has too many pixels"),
      kind_(kind) {}

VideoGeometry geometryFor(std::int64_t width, std::int64_t height, std::int64_t frames) {
  // Sides are rounded down to a multiple of 32 but never below 32, so a width of 20 becomes 32.
  std::int64_t w = std::max<std::int64_t>(32, width / 32 * 32);
  std::int64_t h = std::max<std::int64_t>(32, height / 32 * 32);
  if (w * h > kMaxArea) {
    const double area = static_cast<double>(kMaxArea);
    const double r = static_cast<double>(w) / static_cast<double>(h);
    // s is the ideal width for this aspect ratio at the full area, and area / s the ideal height.
    // One candidate floors the width first and fits the height to what remains, the other does the
    // reverse; flooring keeps both within the area.
    const double s = std::sqrt(r * area);
    const auto floor32 = [](double v) { return static_cast<std::int64_t>(std::floor(v / 32.0)) * 32; };
    const std::int64_t w1 = floor32(s);
    const std::int64_t h1 = floor32(area / static_cast<double>(w1));
    const std::int64_t h2 = floor32(area / s);
    const std::int64_t w2 = floor32(area / static_cast<double>(h2));
    // A ratio of at least 1 that treats too wide and too narrow alike; 1 means the aspect is
    // unchanged.
    const auto error = [r](std::int64_t cw, std::int64_t ch) {
      const double c = static_cast<double>(cw) / static_cast<double>(ch);
      return std::max(c / r, r / c);
    };
    // The strict comparison gives ties to the second candidate: 1000 x 1000 leads to 928 x 960 and
    // 960 x 928 with equal errors, and 960 x 928 is used.
    if (error(w2, h2) > error(w1, h1)) {
      w = w1;
      h = h1;
    } else {
      w = w2;
      h = h2;
    }
  }
  // Frame counts are rounded down to 4t + 1: 8 frames give t = 1, hence 5 frames and 2 latent
  // ones. Zero and negative counts end at a single frame.
  const std::int64_t t = std::max<std::int64_t>(0, (frames - 1) / 4);
  return VideoGeometry{w, h, 4 * t + 1, t + 1, h / 16, w / 16};
}

// Returns steps + 1 values, falling to a final 0. With 2 steps, shift 5 and 1,000 training steps,
// t is 0.999 and 0.4995, which the shift maps to about 0.9998 and 0.8331.
std::vector<float> sigmaSchedule(std::int64_t steps, double shift, std::int64_t trainSteps) {
  const double sigmaMax = 1.0 - 1.0 / static_cast<double>(trainSteps);
  const double sigmaMin = 0.0;
  std::vector<float> sigmas;
  for (std::int64_t j = 0; j < steps; ++j) {
    // Dividing by steps, not steps - 1, keeps the loop short of zero; the closing 0 is appended
    // once below.
    const double t = sigmaMax + (sigmaMin - sigmaMax) * static_cast<double>(j) / static_cast<double>(steps);
    sigmas.push_back(static_cast<float>(t * shift / ((shift - 1.0) * t + 1.0)));
  }
  sigmas.push_back(0.0f);
  return sigmas;
}

std::vector<float> timestepSchedule(const std::vector<float>& sigmas, std::int64_t trainSteps) {
  std::vector<float> out;
  // The final sigma has no timestep, so the result is one shorter: 0.9998 and 0.8331 give 999 and
  // 833. Writing i + 1 on the left avoids an unsigned wrap for an empty list.
  for (std::size_t i = 0; i + 1 < sigmas.size(); ++i)
    out.push_back(std::trunc(sigmas[i] * static_cast<float>(trainSteps)));
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> VideoComponents::transformerKeys() const {
  const ModelConfig& c = shapes.transformer;
  return {{"in_channels", c.inDim},        {"out_channels", c.outDim},          {"num_layers", c.numLayers},
          {"num_attention_heads", c.numHeads}, {"attention_head_dim", c.headDim()}, {"ffn_dim", c.ffnDim},
          {"text_dim", c.textDim},          {"freq_dim", c.freqDim}};
}

void VideoComponents::checkTransformerConfig(const std::filesystem::path& file) const {
  const std::string name = "transformer/config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw VideoError::missingComponent(name);
  // Configuration files are a few KiB; a huge one is not a configuration.
  constexpr std::streamoff kMaxConfigBytes = 1 << 20;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1 and counts as unreadable. The limit is applied before the text is read
  // into memory.
  if (size < 0 || size > kMaxConfigBytes) throw VideoError::missingComponent(name);
  in.seekg(0);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const nlohmann::json root = nlohmann::json::parse(text);  // a syntax error passes as the parser's
  if (!root.is_object()) throw VideoError::missingComponent(name);
  for (const auto& [key, value] : transformerKeys()) {
    const auto found = root.find(key);
    // The missing-key test must come first, since the iterator cannot be read at the end. Floats
    // are refused even when whole, and keys outside the list are ignored.
    if (found == root.end() || !found->is_number_integer() || found->get<std::int64_t>() != value)
      throw VideoError::configMismatch(key);
  }
}

array::Weights VideoComponents::weights(const std::string& name) const {
  const std::filesystem::path folder = root / name;
  std::error_code error;
  // The error-code overload turns a failed lookup into missingComponent instead of a filesystem
  // exception.
  if (!std::filesystem::is_directory(folder, error)) throw VideoError::missingComponent(name);
  try {
    return array::loadArrays(folder);
  } catch (const array::LoadError& e) {
    // The loader's own missing error is renamed to the component asked for; other load errors go
    // on unchanged.
    if (e.kind() == array::LoadError::Kind::missingComponent) throw VideoError::missingComponent(name);
    throw;
  }
}

}  // namespace tolvane::wan
