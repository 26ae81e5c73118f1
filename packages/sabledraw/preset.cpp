/*
 * Builds the four model presets and looks them up by name. Each preset is a function-local static
 * made by one helper on first use, and the catalogue holds copies of them in a fixed order. A
 * lookup normalises the query and both ids of a preset in the same way before comparing. Default
 * parameters are copied out of a preset and seeded from the given time.
 */
#include "packages/sabledraw/preset.h"

#include "platform/unicode/unicode.h"

namespace tolvane::sabledraw {
namespace {

// The revision each preset was qualified on. Only sd-turbo is served by the
// provider's catalogue; the other presets carry no pin until one is
// qualified, and a snapshot can never match an empty revision.
constexpr const char* kSDTurboRevision = "c52634a1e9498ffcf9e226efabc3b43823a1e0e0";

// The file map is copied from the shared layout, so a preset owns its own. The latent edge is
// passed separately and not derived; in the presets below it is an eighth of nativeSize, as in 512
// and 64 or 1024 and 128.
StableDiffusionConfiguration preset(std::string id, std::string revision, std::string catalogId, int nativeSize,
                                    bool twoEncoders, float cfgWeight, int steps, int latent) {
  StableDiffusionConfiguration p;
  p.id = std::move(id);
  p.revision = std::move(revision);
  p.catalogId = std::move(catalogId);
  p.minMemoryGB = 16;
  p.nativeSize = nativeSize;
  p.files = twoEncoders ? sdxlFiles() : singleEncoderFiles();
  p.twoEncoders = twoEncoders;
  p.cfgWeight = cfgWeight;
  p.steps = steps;
  p.latentSize = {latent, latent};
  return p;
}

// Both sides of a comparison must pass through this. NFC makes composed and decomposed spellings
// of the same letter compare equal.
std::string normalized(std::string_view text) { return unicode::nfc(unicode::toLower(text)); }

}  // namespace

const FileMap& singleEncoderFiles() {
  static const FileMap files{
      {FileKey::unetConfig, "unet/config.json"},
      {FileKey::unetWeights, "unet/diffusion_pytorch_model.fp16.safetensors"},
      {FileKey::textEncoderConfig, "text_encoder/config.json"},
      {FileKey::textEncoderWeights, "text_encoder/model.fp16.safetensors"},
      {FileKey::vaeConfig, "vae/config.json"},
      {FileKey::vaeWeights, "vae/diffusion_pytorch_model.safetensors"},
      {FileKey::diffusionConfig, "scheduler/scheduler_config.json"},
      {FileKey::tokenizerVocabulary, "tokenizer/vocab.json"},
      {FileKey::tokenizerMerges, "tokenizer/merges.txt"},
  };
  return files;
}

const FileMap& sdxlFiles() {
  // Extends a copy of the one-encoder layout: the four keys are new to it, so 9 files become 13
  // and the shared map stays unchanged.
  static const FileMap files = [] {
    FileMap f = singleEncoderFiles();
    f[FileKey::textEncoderConfig2] = "text_encoder_2/config.json";
    f[FileKey::textEncoderWeights2] = "text_encoder_2/model.fp16.safetensors";
    f[FileKey::tokenizerVocabulary2] = "tokenizer_2/vocab.json";
    f[FileKey::tokenizerMerges2] = "tokenizer_2/merges.txt";
    return f;
  }();
  return files;
}

std::uint64_t clockSeed(exec::WallTime now) {
  // 978,307,200 s: 1970-01-01 to 2001-01-01.
  constexpr std::chrono::seconds kEpochOffset{978'307'200};
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() - kEpochOffset);
  // A time before 2001 gives a negative count, which the cast would turn into a huge seed; it
  // becomes 0 instead.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Image count, decoding batch size and prompts keep their struct defaults. Two calls within the
// same millisecond get the same seed.
EvaluateParameters StableDiffusionConfiguration::defaultParameters(exec::WallTime now) const {
  EvaluateParameters p;
  p.cfgWeight = cfgWeight;
  p.steps = steps;
  p.latentSize = latentSize;
  p.seed = clockSeed(now);
  return p;
}

std::vector<std::string> StableDiffusionConfiguration::requiredFiles() const {
  std::vector<std::string> paths;
  // The map iterates in the order FileKey declares its values, so the paths come out in a fixed
  // order, the UNet configuration first.
  for (const auto& [key, path] : files) paths.push_back(path);
  return paths;
}

const StableDiffusionConfiguration& StableDiffusionConfiguration::presetSDTurbo() {
  static const auto p = preset("stabilityai/sd-turbo", kSDTurboRevision, "sd-turbo", 512, false, 0, 2, 64);
  return p;
}

const StableDiffusionConfiguration& StableDiffusionConfiguration::presetSDXLTurbo() {
  static const auto p = preset("stabilityai/sdxl-turbo", "", "sdxl-turbo", 512, true, 0, 2, 64);
  return p;
}

const StableDiffusionConfiguration& StableDiffusionConfiguration::presetSegmindVega() {
  static const auto p = preset("segmind/Segmind-Vega", "", "segmind-vega", 1024, true, 7.5f, 25, 128);
  return p;
}

const StableDiffusionConfiguration& StableDiffusionConfiguration::presetSSD1B() {
  static const auto p = preset("segmind/SSD-1B", "", "ssd-1b", 1024, true, 7.5f, 25, 128);
  return p;
}

const std::vector<StableDiffusionConfiguration>& StableDiffusionConfiguration::catalog() {
  // These are copies, so a pointer from named() differs from the address of the matching preset
  // function's object; compare ids, not addresses.
  static const std::vector<StableDiffusionConfiguration> all{presetSDTurbo(), presetSegmindVega(), presetSSD1B(),
                                                             presetSDXLTurbo()};
  return all;
}

const StableDiffusionConfiguration* StableDiffusionConfiguration::named(std::string_view query) {
  // Only the ends of the query are trimmed; a space inside it still counts. An empty query matches
  // nothing, as no preset has an empty id.
  const std::string wanted = normalized(unicode::trimWhitespace(query));
  for (const auto& p : catalog()) {
    if (normalized(p.catalogId) == wanted || normalized(p.id) == wanted) return &p;
  }
  return nullptr;
}

}  // namespace tolvane::sabledraw
