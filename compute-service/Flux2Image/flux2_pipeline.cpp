// Loading the three networks and one generation.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>

#include "compute-service/Flux2Image/flux2_networks.h"
#include "engine/text/tokenizer.h"

namespace tolvane::flux2 {
namespace {

// The text encoder and the transformer get their element type here; loadVAE asks for float32
// itself, whatever components.dtype says.
at::ScalarType computeType(array::ElementType type) {
  return type == array::ElementType::bfloat16 ? at::kBFloat16 : array::scalarType(type);
}

// The pad id when the tokenizer has no "<|endoftext|>".
constexpr std::int32_t kDefaultPadID = 151643;
// Pixels per latent token along each side: unpackLatents doubles the token grid and the decoder
// enlarges that by 8, so 2 · 8 = 16.
constexpr std::int64_t kPatch = 16;

}  // namespace

// The configuration check comes first, so a mismatch throws before the network is built or its
// weights are read.
std::unique_ptr<TextEncoder> loadTextEncoder(const ImageComponents& components) {
  ImageComponents::checkConfig(components.root / "text_encoder" / "config.json", components.textEncoderKeys());
  auto encoder = std::make_unique<TextEncoder>(components.shapes.text);
  array::Weights weights = TextEncoder::sanitize(components.weights("text_encoder"), components.shapes.text);
  array::loadModule(encoder->module, std::move(weights), computeType(components.dtype));
  return encoder;
}

std::unique_ptr<Transformer> loadTransformer(const ImageComponents& components) {
  ImageComponents::checkConfig(components.root / "transformer" / "config.json", components.transformerKeys());
  auto transformer = std::make_unique<Transformer>(components.shapes.transformer);
  array::loadModule(transformer->module, components.weights("transformer"), computeType(components.dtype));
  // Must follow loadModule: it splits the filled output projections, and before loading the
  // parameters are only placeholders without storage.
  transformer->finishLoading();
  return transformer;
}

LoadedVAE loadVAE(const ImageComponents& components) {
  ImageComponents::checkConfig(components.root / "vae" / "config.json", components.vaeKeys());
  VAEWeights weights = VAEDecoder::sanitize(components.weights("vae"));
  // Tested before the decoder is built, and needed because both optionals are dereferenced below.
  if (!weights.mean || !weights.variance) throw ImageError::missingComponent("vae/bn");
  LoadedVAE out;
  out.decoder = std::make_unique<VAEDecoder>(components.shapes.vae);
  array::loadModule(out.decoder->module, std::move(weights.decoder), at::kFloat);
  out.mean = weights.mean->reshape({-1}).to(at::kFloat);
  // The epsilon goes in before the root, so a channel with zero variance gets √eps, not 0.
  out.std = at::sqrt(weights.variance->reshape({-1}).to(at::kFloat) + components.shapes.vae.batchNormEps);
  return out;
}

at::Tensor encodeTokens(const std::vector<int>& templateIds, std::int32_t padID, const TextEncoder& encoder) {
  const PaddedPrompt padded = padPrompt(templateIds, encoder.config().maxTokens, padID);
  // from_blob only borrows the memory of padded.ids, so clone gives the tensor its own storage.
  // The const_cast is there because from_blob takes a non-const pointer; nothing writes through
  // it.
  const at::Tensor ids =
      at::from_blob(const_cast<std::int32_t*>(padded.ids.data()), {1, static_cast<std::int64_t>(padded.ids.size())},
                    at::kInt)
          .clone();
  return encoder(ids, padded.realTokens);
}

at::Tensor unpackLatents(const at::Tensor& latents, std::int64_t h, std::int64_t w, const at::Tensor& mean,
                         const at::Tensor& std) {
  const std::int64_t packed = latents.size(-1), channels = packed / 4;
  // Denormalising comes before unpacking because mean and std have one entry per packed channel
  // and broadcast over the last axis. The reshape also requires exactly h · w tokens and a batch
  // of one.
  const at::Tensor x = latents.to(at::kFloat).reshape({h, w, packed}) * std + mean;
  // The last axis splits into [channel, row, column], and the permute sets each 2 beside the grid
  // axis it refines. Value 6 of token (1, 0) is 4·1 + 2·1 + 0, so it lands in channel 1 at row 2·1
  // + 1 = 3, column 0.
  return x.reshape({h, w, channels, 2, 2}).permute({0, 3, 1, 4, 2}).reshape({1, 2 * h, 2 * w, channels});
}

std::vector<std::uint8_t> toPixels(const at::Tensor& rgb) {
  // Clamping precedes the byte conversion so that overshoot saturates: 1.2 becomes 255, while 0.5
  // becomes 0.75 · 255 = 191.25 and rounds to 191. Only the first image of the batch is taken.
  const at::Tensor x = ((rgb.select(0, 0).to(at::kFloat) + 1.0f) / 2.0f).clamp(0.0f, 1.0f) * 255.0f;
  const at::Tensor bytes = x.round().to(at::kByte).contiguous();
  const auto* data = bytes.data_ptr<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + bytes.numel());
}

GeneratedImage generate(const ImageRequest& request, const ImageComponents& components, const StageCallback& stage) {
  const c10::InferenceMode inference;
  const auto report = [&](ImageStage s, std::int64_t done, std::int64_t total) {
    if (stage) stage(s, done, total);
  };
  // Rounds down to whole patches but never below one: 40 gives 32, and 8 gives 0, which is raised
  // to 16.
  const std::int64_t width = std::max<std::int64_t>(kPatch, request.width / kPatch * kPatch);
  const std::int64_t height = std::max<std::int64_t>(kPatch, request.height / kPatch * kPatch);
  const std::int64_t gh = height / kPatch, gw = width / kPatch, tokens = gh * gw;
  // LibTorch's CPU allocator keeps no buffer cache of its own: every network
  // and intermediate goes back to the system when it is dropped, so there is
  // no cache limit to set and restore here.

  report(ImageStage::encodingText, 0, 1);
  const nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load((components.root / "tokenizer" / "tokenizer.json").string());
  at::Tensor context;
  {
    // The scope frees the encoder before the transformer is loaded, so both are never held
    // together; only context outlives it.
    const std::unique_ptr<TextEncoder> encoder = loadTextEncoder(components);
    const int pad = tokenizer.token_to_id("<|endoftext|>");
    context = encodeTokens(tokenizer.encode(promptTemplate(request.prompt), /*add_special=*/false),
                           pad >= 0 ? pad : kDefaultPadID, *encoder);
  }

  report(ImageStage::loadingTransformer, 0, 1);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(request.seed);
  // The noise depends on the seed and the token count, so the same seed at another size starts
  // from different noise. It stays float32 whatever type the weights have.
  at::Tensor latents = at::randn({1, tokens, components.shapes.transformer.inChannels}, generator,
                                 at::TensorOptions().dtype(at::kFloat));
  {
    const std::unique_ptr<Transformer> transformer = loadTransformer(components);
    const FlowSchedule schedule(request.steps, tokens);
    // The tables depend only on the text length and the grid, so one pair serves every step.
    const std::pair<at::Tensor, at::Tensor> rope = transformer->rope(context.size(1), gh, gw);
    for (std::int64_t k = 0; k < request.steps; ++k) {
      const float sigma = schedule.sigmas[static_cast<std::size_t>(k)];
      // Reads one entry past the current step, so the schedule must hold steps + 1 sigmas.
      const float next = schedule.sigmas[static_cast<std::size_t>(k) + 1];
      const at::Tensor v = (*transformer)(latents, context, at::full({1}, sigma, at::kFloat), rope);
      // One Euler step: going from sigma 1.0 to 0.75 adds −0.25 · v. The velocity is widened first
      // so the running sum stays in float32.
      latents = latents + (next - sigma) * v.to(at::kFloat);
      report(ImageStage::denoising, k + 1, request.steps);
    }
  }
  // Declared outside the scopes above, context would otherwise stay allocated while the VAE loads
  // and decodes.
  context = at::Tensor();

  report(ImageStage::decoding, 0, 1);
  GeneratedImage image;
  {
    const LoadedVAE vae = loadVAE(components);
    const at::Tensor rgb = (*vae.decoder)(unpackLatents(latents, gh, gw, vae.mean, vae.std));
    image.pixels = toPixels(rgb);
  }
  // Records the rounded size, which matches the pixel count, and not the requested one.
  image.geometry = {width, height};
  report(ImageStage::decoding, 1, 1);
  return image;
}

}  // namespace tolvane::flux2
