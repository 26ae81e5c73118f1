// Loading the three networks, the conditioning image, and one generation.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

#include "compute-service/WanVideo/wan_networks.h"
#include "compute-service/WanVideo/wan_tokenizer.h"
#include "packages/sabledraw/image.h"

namespace tolvane::wan {
namespace {

// Used for the text encoder and the transformer; the VAE is loaded as 32-bit float whatever the
// components' type.
at::ScalarType computeType(array::ElementType type) {
  return type == array::ElementType::bfloat16 ? at::kBFloat16 : array::scalarType(type);
}

at::Tensor encodeText(const std::string& text, const Tokenizer& tokenizer, const T5Encoder& encoder) {
  const Tokenizer::Encoded e = tokenizer.encode(text);
  // from_blob only borrows the vector's memory, so clone gives the tensor storage of its own. The
  // leading 1 is the batch axis, which [0] removes again below.
  const auto row = [](const std::vector<std::int32_t>& v) {
    return at::from_blob(const_cast<std::int32_t*>(v.data()), {1, static_cast<std::int64_t>(v.size())}, at::kInt).clone();
  };
  // Only the first e.length positions are kept, so whatever the encoder returns for the rest of
  // the row never reaches the transformer.
  return encoder(row(e.ids), row(e.mask))[0].narrow(0, 0, e.length).contiguous();
}

// (latent mask, token mask): the first latent frame is the image's.
std::pair<at::Tensor, at::Tensor> firstFrameMasks(std::int64_t T, std::int64_t h, std::int64_t w) {
  // Zero marks what the image fixes and one what is generated. A token stands for a 2 × 2 latent
  // patch: with T = 2, h = 6, w = 4 there are 6 tokens per frame, so the token mask is six zeros,
  // then six ones.
  const at::Tensor mask = at::cat({at::zeros({kLatentChannels, 1, h, w}), at::ones({kLatentChannels, T - 1, h, w})}, 1);
  const std::int64_t perFrame = (h / 2) * (w / 2);
  const at::Tensor tokens = at::cat({at::zeros({perFrame}), at::ones({(T - 1) * perFrame})}).reshape({1, -1});
  return {mask, tokens};
}

}  // namespace

std::unique_ptr<T5Encoder> loadTextEncoder(const VideoComponents& components) {
  auto encoder = std::make_unique<T5Encoder>(components.shapes.text);
  array::loadModule(encoder->module, sanitizeT5(components.weights("text_encoder")), computeType(components.dtype));
  return encoder;
}

std::unique_ptr<WanModel> loadTransformer(const VideoComponents& components) {
  // Checked before the weights are read, so a model of another shape is refused by its config
  // rather than by a failed load.
  components.checkTransformerConfig(components.root / "transformer" / "config.json");
  auto model = std::make_unique<WanModel>(components.shapes.transformer);
  array::loadModule(model->module, sanitizeTransformer(components.weights("transformer")),
                    computeType(components.dtype));
  return model;
}

// withEncoder goes to both the constructor and the key filter, which must agree: with false, the
// encoder's weights are dropped before loading.
std::unique_ptr<WanVAE> loadVAE(const VideoComponents& components, bool withEncoder) {
  auto vae = std::make_unique<WanVAE>(components.shapes.vae, withEncoder);
  array::loadModule(vae->module, sanitizeVAE(components.weights("vae"), withEncoder), at::kFloat);
  vae->finishLoading();
  return vae;
}

FrameChunk toFrameChunk(const at::Tensor& frames) {
  // A five-dimensional tensor carries a batch axis, of which only the first entry is used. What
  // remains is read as frames, height, width, channels.
  const at::Tensor x = frames.dim() == 5 ? frames.select(0, 0) : frames;
  // (v + 1) / 2 · 255 clamped, truncated toward zero: −1 → 0, 0 → 127, 1 → 255.
  const at::Tensor bytes = (((x.to(at::kFloat) + 1.0f) / 2.0f) * 255.0f).clamp(0.0f, 255.0f).to(at::kByte).contiguous();
  FrameChunk chunk;
  chunk.count = x.size(0);
  chunk.height = x.size(1);
  chunk.width = x.size(2);
  const auto* data = bytes.data_ptr<std::uint8_t>();
  chunk.rgb.assign(data, data + bytes.numel());
  return chunk;
}

ConditioningImage loadConditioningImage(const std::string& bytes, std::int64_t width, std::int64_t height,
                                        std::int64_t maxPixels) {
  const c10::InferenceMode inference;
  std::optional<sabledraw::Image> decoded;
  try {
    decoded = sabledraw::Image::decode(bytes);
  } catch (const sabledraw::ImageError&) {
    throw ImageInputError(ImageInputError::Kind::undecodable);
  }
  const std::int64_t iw = decoded->width(), ih = decoded->height();
  if (iw * ih > maxPixels) throw ImageInputError(ImageInputError::Kind::tooLarge);
  // Scaled to cover, then the centre kept: an odd surplus pixel is cut on
  // the right and at the bottom.
  const double s = std::max(static_cast<double>(width) / static_cast<double>(iw),
                            static_cast<double>(height) / static_cast<double>(ih));
  // The max keeps rounding from leaving a side shorter than the crop, which narrow would reject.
  // For 1000 × 500 into 64 × 96, s is 0.192, the scaled size is 192 × 96, and the crop starts at
  // x0 = 64.
  const auto sw = std::max<std::int64_t>(width, std::llround(s * static_cast<double>(iw)));
  const auto sh = std::max<std::int64_t>(height, std::llround(s * static_cast<double>(ih)));
  // The resize works on the last two axes, so the channels move ahead of height and width. The
  // tensor borrows the decoded pixels until the conversion to float copies them.
  const at::Tensor rgb = at::from_blob(const_cast<std::uint8_t*>(decoded->data().data()), {1, ih, iw, 3}, at::kByte)
                             .permute({0, 3, 1, 2})
                             .to(at::kFloat);
  at::Tensor scaled = rgb;
  // An image already at the scaled size skips the filter and keeps its exact pixel values.
  if (sw != iw || sh != ih)
    scaled = at::_upsample_bicubic2d_aa(rgb, std::vector<std::int64_t>{sh, sw}, /*align_corners=*/false);
  const std::int64_t x0 = (sw - width) / 2, y0 = (sh - height) / 2;
  // Bicubic weights can overshoot, so values are clamped before they are rounded to whole levels
  // and mapped to -1..1; level 1 becomes about -0.992.
  const at::Tensor crop = scaled.narrow(2, y0, height).narrow(3, x0, width).clamp(0.0, 255.0);
  const at::Tensor values = (crop.round() / 255.0f * 2.0f - 1.0f).permute({0, 2, 3, 1}).contiguous();
  ConditioningImage image;
  image.shape = {1, 1, height, width, 3};
  const float* data = values.data_ptr<float>();
  image.values.assign(data, data + values.numel());
  return image;
}

// Runs the stages in sequence, with each network confined to its own block so that one is freed
// before the next is loaded. Frames leave through onFrames as they are decoded; only the geometry
// is returned. stage may be empty, but onFrames is called unchecked and must be set.
VideoGeometry generate(const VideoRequest& request, const VideoComponents& components, const StageCallback& stage,
                       const FramesCallback& onFrames) {
  const c10::InferenceMode inference;
  const auto report = [&](VideoStage s, std::int64_t done, std::int64_t total) {
    if (stage) stage(s, done, total);
  };
  const VideoGeometry g = geometryFor(request.width, request.height, request.frames);
  // LibTorch's CPU allocator keeps no buffer cache of its own: every network
  // and intermediate goes back to the system when it is dropped, so there is
  // no cache limit to set and restore here.
  const bool guidance = request.guideScale > 1.0f;

  report(VideoStage::encodingText, 0, 1);
  at::Tensor context, negative;
  {
    const Tokenizer tokenizer(components.root / "tokenizer", components.shapes.transformer.textLen);
    const std::unique_ptr<T5Encoder> encoder = loadTextEncoder(components);
    context = encodeText(request.prompt, tokenizer, *encoder);
    if (guidance) negative = encodeText(request.negativePrompt.value_or(kDefaultNegativePrompt), tokenizer, *encoder);
  }

  at::Tensor imageLatent;
  if (request.image) {
    const std::vector<std::int64_t> expected = {1, 1, g.height, g.width, 3};
    const std::int64_t count = static_cast<std::int64_t>(request.image->values.size());
    std::int64_t product = 1;
    for (const std::int64_t d : request.image->shape) product *= d;
    // Tested before the VAE is loaded. The element count matters as well as the shape, because
    // from_blob below reads as many floats as the shape claims.
    if (request.image->shape != expected || product != count) throw VideoError::imageSize(expected, request.image->shape);
    report(VideoStage::encodingImage, 0, 1);
    const std::unique_ptr<WanVAE> vae = loadVAE(components, true);
    const at::Tensor pixels =
        at::from_blob(const_cast<float*>(request.image->values.data()), expected, at::kFloat).clone();
    // Drops the batch axis and puts channels first, matching the layout of x that it is blended
    // with.
    imageLatent = vae->encode(pixels)[0].permute({3, 0, 1, 2}).contiguous();
  }

  report(VideoStage::loadingTransformer, 0, 1);
  // The start noise comes from this seeded CPU generator alone, so one seed and geometry give the
  // same noise.
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(request.seed);
  const std::int64_t T = g.latentFrames, h = g.latentHeight, w = g.latentWidth;
  at::Tensor x = at::randn({kLatentChannels, T, h, w}, generator, at::TensorOptions().dtype(at::kFloat));
  {
    const std::unique_ptr<WanModel> model = loadTransformer(components);
    // Prompt first, negative second: out[0] and out[1] in the loop rely on this order. The text
    // keys and values and the rotary tables do not depend on the step, so they are computed once.
    const at::Tensor text = guidance ? model->embedText({context, negative}) : model->embedText({context});
    const std::vector<CrossKV> kv = model->prepareKV(text);
    const RopeTables rope = model->prepareRoPE(T, h / 2, w / 2);
    UniPCScheduler sampler;
    sampler.setTimesteps(request.steps, request.shift);
    at::Tensor mask, tokens;
    if (imageLatent.defined()) {
      std::tie(mask, tokens) = firstFrameMasks(T, h, w);
      // Overwrites the first latent frame's noise with the image latent and leaves the other
      // frames as noise.
      x = (1 - mask) * imageLatent + mask * x;
    }
    for (std::int64_t i = 0; i < request.steps; ++i) {
      const float t = sampler.timesteps()[static_cast<std::size_t>(i)];
      // With an image, each token gets its own timestep: 0 for the first frame, which is already
      // clean, and t for the rest. Without one, a single value serves the whole sample. Guidance
      // doubles the batch either way.
      at::Tensor timestep = imageLatent.defined() ? tokens * t : at::full({1}, t, at::kFloat);
      if (guidance) timestep = at::cat({timestep, timestep}, 0);
      const std::vector<at::Tensor> out = guidance ? (*model)({x, x}, timestep, kv, rope) : (*model)({x}, timestep, kv, rope);
      // Extrapolates from the negative output through the prompt's: with scale 3 and outputs 0.5
      // and 0.2, v is 0.2 + 3 × 0.3 = 1.1.
      const at::Tensor v = guidance ? out[1] + request.guideScale * (out[0] - out[1]) : out[0];
      at::Tensor next = sampler.step(v, x);
      // The sampler updates every position, so the image's frame is put back after each step;
      // otherwise it would drift from the picture.
      if (imageLatent.defined()) next = (1 - mask) * imageLatent + mask * next;
      x = next;
      report(VideoStage::denoising, i + 1, request.steps);
    }
  }
  // Releases the tensors no longer needed before the VAE is loaded again for decoding.
  context = negative = imageLatent = at::Tensor();

  report(VideoStage::decoding, 0, T);
  {
    const std::unique_ptr<WanVAE> vae = loadVAE(components, false);
    std::int64_t chunks = 0;
    // The decoder takes a batch axis first and channels last. Progress counts callbacks against
    // the number of latent frames.
    vae->decode(x.permute({1, 2, 3, 0}).unsqueeze(0), [&](const at::Tensor& frames) {
      onFrames(toFrameChunk(frames));
      ++chunks;
      report(VideoStage::decoding, chunks, T);
    });
  }
  return g;
}

}  // namespace tolvane::wan
