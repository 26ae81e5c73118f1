// The workload ids this build offers on the most capable Linux machine, and
// the README's list of the workloads it does not serve, against the registry.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/xpc_coreml_upscale_runner.h"
#include "app/Security/signed_manifest.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace runner_registry_golden_test {

using Ids = std::vector<std::string>;

// What the capability prober reports on a large Linux machine: no Neural
// Engine, no GPU cores, no Xcode, software video encoders.
CapabilityProfile largestLinuxMachine() {
  CapabilityProfile profile;
  profile.memoryGB = 128;
  profile.cpu.logical = 64;
  profile.os = "12.0.0";
  profile.media.encoders = {"h264", "hevc"};
  return profile;
}

// Every stand-in installed and every model family served.
WorkloadEnvironment everythingInstalled() {
  WorkloadEnvironment environment;
  environment.servedFamilies = {"llm", "finetune", "embed",    "rerank",   "vision",  "image",
                                "sd",  "video",    "imagegen", "bgremove", "whisper", "whisper_subtitle"};
  environment.kokoroServed = true;
  environment.vlmRunnable = true;
  environment.englishWordEmbedding = true;
  environment.translationAvailable = true;
  environment.speechTranscriptionEnabled = true;
  environment.textRecognition = true;
  return environment;
}

// Workloads that this machine's installation decides, not the build: the
// upscaler without a pinned weights artifact, faces without OpenCV's cascade.
std::set<std::string> installationDependent() {
  std::set<std::string> ids;
  if (!UpscaleModelPin::compiled()) ids.insert("coreml_upscale");
  if (!RunnerRegistry::conditions(largestLinuxMachine(), everythingInstalled()).faceCascade) ids.insert("vision_face");
  return ids;
}

class RunnerRegistryGoldenTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<RunnerRegistry> registry_ = [this] {
    SignedManifest::Config config;
    config.clock = exec::systemClock();
    config.executor = io_.get_executor();
    config.apiBase = "https://127.0.0.1:9";
    return std::make_shared<RunnerRegistry>(
        io_.get_executor(), std::make_shared<exec::VirtualClock>(),
        RunnerRegistry::builtInRunners(std::make_shared<SignedManifest>(std::move(config))),
        [] { return everythingInstalled(); });
  }();
};

// One edit here for each workload a later change starts (or stops) serving.
TEST_F(RunnerRegistryGoldenTest, TheLargestLinuxMachineAdvertisesExactlyTheseWorkloads) {
  Ids expected = {
      "whisper_ane",         "coreml_embed",      "kokoro_tts",        "llama_embed",
      "mlx_rerank",          "coreml_vision",     "vt_transcode",      "mlx_llm",
      "mlx_image",           "mlx_video",           "mlx_image_gen",     "mlx_bgremove",      "cpu_bench",
      "mlx_finetune",        "vision_ocr",        "avspeech_tts",      "apple_translate",   "whisper_subtitle",
      "accelerate_denoise",  "videotoolbox_heic", "nl_langdetect",     "xpc_nl_langdetect_v1",
      "av_thumbnail",        "bge_rerank",        "xpc_bge_rerank_v1", "media_split",
      "media_concat",        "speech_transcribe", "mlx_vlm",           "image_filter",
      "audio_normalize",     "webkit_test",       "coreml_convert",    "av_compose",        "pdfkit_ops",
      "createml_train",      "vision_face",
      "vision_barcode",      "vision_saliency",   "vision_docseg",     "vision_rectangles",
      "vision_optical_flow", "vision_trajectory",
  };
  for (const auto& id : installationDependent()) {
    if (id == "coreml_upscale") continue;  // absent from the list whatever the build; added below when pinned
    std::erase(expected, id);
  }
  // Upscaling is offered only by a build pinned to a weights artifact.
  if (UpscaleModelPin::compiled())
    expected.insert(std::find(expected.begin(), expected.end(), "av_thumbnail"), "coreml_upscale");
  EXPECT_EQ(registry_->advertisedRuntimeIds(largestLinuxMachine()), expected);
}

// The ids named before the colon of each bullet between the README's two
// markers ("  - `a`, `b`: why", continued on lines indented further).
std::set<std::string> readmeIds(const std::string& list) {
  std::ifstream readme(TOLVANE_README_PATH);
  EXPECT_TRUE(readme) << TOLVANE_README_PATH;
  std::vector<std::string> bullets;
  std::string line;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (line.find("<!-- " + list + ":begin -->") != std::string::npos) {
      inside = true;
    } else if (line.find("<!-- " + list + ":end -->") != std::string::npos) {
      inside = false;
    } else if (inside && line.rfind("  - ", 0) == 0) {
      bullets.push_back(line);
    } else if (inside && line.rfind("    ", 0) == 0 && !bullets.empty()) {
      bullets.back() += line;
    }
  }
  std::set<std::string> ids;
  for (const auto& bullet : bullets) {
    // The names before the colon; a bracketed note after them is not one.
    std::string names = bullet.substr(0, bullet.find(':'));
    names = names.substr(0, names.find(" ("));
    for (std::size_t open = names.find('`'); open != std::string::npos;) {
      const std::size_t close = names.find('`', open + 1);
      if (close == std::string::npos) break;
      ids.insert(names.substr(open + 1, close - open - 1));
      open = names.find('`', close + 1);
    }
  }
  return ids;
}

TEST_F(RunnerRegistryGoldenTest, TheReadmeListsExactlyTheWorkloadsNoListOffers) {
  const Ids unserved = registry_->unservedWorkloadIds();
  std::set<std::string> expected(unserved.begin(), unserved.end());
  EXPECT_FALSE(expected.empty());
  std::set<std::string> readme = readmeIds("unserved-workloads");
  if (UpscaleModelPin::compiled()) readme.erase("coreml_upscale");  // served where the build is pinned
  Ids onlyInReadme, onlyInRegistry;
  std::set_difference(readme.begin(), readme.end(), expected.begin(), expected.end(), std::back_inserter(onlyInReadme));
  std::set_difference(expected.begin(), expected.end(), readme.begin(), readme.end(),
                      std::back_inserter(onlyInRegistry));
  EXPECT_EQ(onlyInReadme, Ids{}) << "listed in the README as not served, but offered";
  EXPECT_EQ(onlyInRegistry, Ids{}) << "offered by no list, but missing from the README";
}

// The README's offering is exactly the build's, and every offered id is one
// the registry lists somewhere on the largest machine.
TEST_F(RunnerRegistryGoldenTest, TheReadmeNamesExactlyTheOfferedWorkloads) {
  const auto& offered = GeneratedOfferingPolicy::offeredWorkloadIDs();
  EXPECT_EQ(readmeIds("offered-workloads"), std::set<std::string>(offered.begin(), offered.end()));
  const Ids advertised = registry_->advertisedRuntimeIds(largestLinuxMachine());
  for (const auto& id : offered)
    EXPECT_NE(std::find(advertised.begin(), advertised.end(), id), advertised.end()) << id;
}

// An unserved workload is in no list, on a small machine or the largest one.
TEST_F(RunnerRegistryGoldenTest, UnservedIdsAreInNoListOnAnyMachine) {
  CapabilityProfile small;
  small.memoryGB = 8;
  small.cpu.logical = 8;
  const Ids unserved = registry_->unservedWorkloadIds();
  for (const CapabilityProfile& profile : {small, largestLinuxMachine()}) {
    for (const auto& list : {registry_->advertisedRuntimeIds(profile), registry_->sealedWorkloadIds(profile),
                             registry_->xpcWorkloadIds(profile)})
      for (const auto& id : list) EXPECT_FALSE(std::binary_search(unserved.begin(), unserved.end(), id)) << id;
  }
}

}  // namespace runner_registry_golden_test
}  // namespace tolvane
