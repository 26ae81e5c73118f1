/*
 * Turns workload ids into runners and works out which ids a machine may offer. builtInRunners
 * gathers factories, with those for signed models joining only when a manifest is given, and the
 * constructor indexes them by id and builds the runners that are shared between calls. runner()
 * then hands out a shared or a fresh runner from the registry's strand. The list methods go
 * another way: they take one environment, reduce it and the profile to conditions, let
 * WorkloadLists choose ids, and drop those that are switched off or have no factory.
 */
#include "app/Runners/runner_registry.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "app/Runners/bge_rerank_runner.h"
#include "app/Runners/media_split_concat_runners.h"
#include "app/Runners/workload_lists.h"
#include "app/Runners/xpc_cpu_bench_runner.h"
#include "app/Runners/xpc_createml_train_runner.h"
#include "app/Runners/xpc_image_runners.h"
#include "app/Runners/xpc_coreml_upscale_runner.h"
#include "app/Runners/xpc_coreml_vision_runner.h"
#include "app/Runners/xpc_mlx_bgremove_runner.h"
#include "app/Runners/xpc_mlx_image_gen_runner.h"
#include "app/Runners/xpc_mlx_video_runner.h"
#include "app/Runners/xpc_mlx_finetune_runner.h"
#include "app/Runners/xpc_embedding_runner.h"
#include "app/Runners/xpc_mlx_bgremove_runner.h"
#include "app/Runners/xpc_mlx_embed_runner.h"
#include "app/Runners/xpc_mlx_finetune_runner.h"
#include "app/Runners/xpc_mlx_image_gen_runner.h"
#include "app/Runners/xpc_mlx_llm_runner.h"
#include "app/Runners/xpc_mlx_rerank_runner.h"
#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "app/Runners/xpc_natural_language_runner.h"
#include "app/Runners/xpc_pdfkit_ops_runner.h"
#include "app/Runners/xpc_translation_runner.h"
#include "app/Runners/xpc_video_runners.h"
#include "app/Models/model_cache_notice.h"
#include "app/Runners/xpc_vision_ocr_runner.h"
#include "platform/text_recognition/text_recognizer.h"
#if TOLVANE_VISION_ANALYSIS
#include "app/Runners/xpc_vision_analysis_runners.h"
#endif
#include "app/Runners/xpc_whisper_runner.h"
#include "platform/language/apertium_pairs.h"
#include "platform/language/word_vectors.h"
#include "app/Runners/xpc_audio_runners.h"
#include "app/speech_permission_manager.h"
#include "app/Runners/xpc_speech_runners.h"
#include "app/Runners/placeholder_runners.h"
#include "app/Runners/xpc_image_generation_broker.h"

namespace tolvane {
namespace {

// Capability markers announce the runner they follow.
const std::map<std::string, std::string>& markerRunners() {
  // A marker has no factory of its own, so callers translate it before asking for a runner:
  // "xpc_bge_rerank_v1" is looked up as "bge_rerank". An id that is not a key here stands for
  // itself.
  static const std::map<std::string, std::string> kMarkers = {{"xpc_nl_langdetect_v1", "nl_langdetect"},
                                                              {"xpc_nl_ner_v1", "nl_ner"},
                                                              {"xpc_nl_sentiment_v1", "nl_sentiment"},
                                                              {"xpc_bge_rerank_v1", "bge_rerank"}};
  return kMarkers;
}

}  // namespace

const std::set<std::string>& RunnerRegistry::freshPerCallIds() {
  // The constructor and runner() must agree on this set: the first builds no shared instance for
  // these ids, the second calls their factory each time. An id added here changes from one
  // long-lived runner to one per call.
  static const std::set<std::string> kIds = {"mlx_llm",    "mlx_finetune", "mlx_vlm",   "llama_embed",
                                             "mlx_rerank", "kokoro_tts",   "coreml_vision", "mlx_video",
                                             "mlx_image_gen", "mlx_bgremove"};
  return kIds;
}

const std::map<std::string, EngineClass>& RunnerRegistry::engineClassTable() {
  // The lambda runs once, on first use, so loops can fill a table that is const afterwards. Its
  // keys are also the ids unservedWorkloadIds examines; an id left out of the table is not
  // reported there unless it is a marker.
  static const std::map<std::string, EngineClass> kTable = [] {
    std::map<std::string, EngineClass> table;
    for (const char* id : {"whisper_ane", "llama_embed", "mlx_rerank", "kokoro_tts", "coreml_vision", "mlx_llm",
                           "mlx_image", "mlx_video", "mlx_image_gen", "mlx_bgremove", "mlx_finetune", "sd_mlx",
                           "blender_metal", "whisper_subtitle", "coreml_upscale", "vision_segment", "mlx_vlm",
                           "image_filter", "pyannote_diarize"}) {
      table[id] = EngineClass::gpu;
    }
    for (const char* id : {"vt_transcode", "videotoolbox_heic", "av_thumbnail", "av_compose"}) {
      table[id] = EngineClass::videoToolbox;
    }
    for (const char* id : {"cpu_bench", "xcode_build", "avspeech_tts", "accelerate_denoise", "xctest_runner",
                           "media_split", "media_concat", "audio_normalize", "webkit_test", "notarize",
                           "coreml_convert", "pdfkit_ops", "createml_train"}) {
      table[id] = EngineClass::cpu;
    }
    for (const char* id : {"coreml_embed", "vision_ocr", "vision_bgremove", "vision_aesthetics", "vision_face",
                           "vision_detect", "vision_pose", "vision_barcode", "apple_translate", "nl_langdetect",
                           "nl_ner", "nl_sentiment", "audio_classify", "vision_scene", "bge_rerank",
                           "speech_transcribe", "vision_similarity", "vision_classify", "vision_animals",
                           "vision_saliency", "vision_hand_pose", "vision_animal_pose", "vision_docseg",
                           "vision_rectangles", "vision_person_seg", "vision_trajectory", "vision_optical_flow",
                           "parakeet_asr", "neural_tts", "vision_depth"}) {
      table[id] = EngineClass::ane;
    }
    return table;
  }();
  return kTable;
}

std::vector<RunnerEntry> RunnerRegistry::builtInRunners() {
  // One connector for all runners: one activator, one service socket.
  return builtInRunners(defaultComputeServiceConnector());
}

std::vector<RunnerEntry> RunnerRegistry::builtInRunners(std::shared_ptr<SignedManifest> modelManifest) {
  // The quarantine stays at its null default here; a caller that wants refused downloads recorded
  // must use the overload that takes a connector.
  return builtInRunners(defaultComputeServiceConnector(), std::move(modelManifest));
}

namespace {

// The entry that makes a `Runner` on the registry's executor from `arguments`.
template <class Runner, class... Arguments>
RunnerEntry runnerEntry(std::string workloadId, Arguments... arguments) {
  // The arguments are captured by value, because the factory outlives the function that registers
  // it and may run many times. Each run passes the same captured copies on, after the executor, so
  // a runner's constructor must take the executor first.
  return {std::move(workloadId), [arguments...](asio::any_io_executor executor) -> std::shared_ptr<WorkloadRunner> {
            return std::make_shared<Runner>(executor, arguments...);
          }};
}

// One entry per runner, each serving its own workload, made from `arguments`.
template <class... Runners, class... Arguments>
void addOwnWorkloads(std::vector<RunnerEntry>& runners, const Arguments&... arguments) {
  (runners.push_back(runnerEntry<Runners>(Runners::kWorkloadID, arguments...)), ...);
}

// A snapshot staged into the shared store changes what the engine advertises.
void postModelCacheChange() { ModelCacheNotice::shared().post(); }

// The runners that need no signed model.
void addPlainRunners(std::vector<RunnerEntry>& runners, const ComputeServiceConnector& connect,
                     const std::shared_ptr<Quarantine>& quarantine) {
  // Compared with the environment for model runners further down, this one has a null manifest and
  // an empty callback: these runners get no signed models and announce no change to the model
  // cache.
  const XPCRunnerEnvironment plain{connect, nullptr, nullptr, {}};
  addOwnWorkloads<XPCCPUBenchRunner, XPCEmbeddingRunner>(runners, connect);
  // The typed null fills the place before the quarantine, which may itself be null when the caller
  // gave none.
  runners.push_back(runnerEntry<XPCVTTranscodeRunner>(XPCVTTranscodeRunner::kWorkloadID, connect,
                                                      std::shared_ptr<const TrustedDownload>(), quarantine));
  addOwnWorkloads<XPCAVThumbnailRunner, XPCAVComposeRunner>(runners, connect);
  // Split and concat are built from the executor alone and get no connector, so their factories
  // are written out instead of going through addOwnWorkloads, which would serve them equally well
  // with no arguments.
  runners.push_back({MediaSplitRunner::kWorkloadID,
                     [](asio::any_io_executor executor) { return std::make_shared<MediaSplitRunner>(executor); }});
  runners.push_back({MediaConcatRunner::kWorkloadID,
                     [](asio::any_io_executor executor) { return std::make_shared<MediaConcatRunner>(executor); }});
  addOwnWorkloads<XPCSpeechSynthesisRunner, XPCCreateMLTrainRunner>(runners, plain);
  // One class serves both ids, so the id is passed twice: as the key of the entry and as a string
  // that tells the instance which of the two jobs it has.
  for (const char* id : {XPCAudioDSPRunner::kNormalizeWorkloadID, XPCAudioDSPRunner::kDenoiseWorkloadID})
    runners.push_back(runnerEntry<XPCAudioDSPRunner>(id, connect, std::string(id)));
  // The permission is handed over as a function, not as a bool, so that the runner can ask for the
  // current answer. A bool would freeze whatever held when the entries were built.
  runners.push_back(runnerEntry<XPCSpeechTranscribeRunner>(
      XPCSpeechTranscribeRunner::kWorkloadID, connect,
      std::function<bool()>([] { return SpeechPermissionManager::shared().authorized(); })));
  // The image and document jobs without a model.
  addOwnWorkloads<XPCImageFilterRunner, XPCHEICRunner, XPCVisionOCRRunner, XPCPDFKitOpsRunner>(runners, plain);
#if TOLVANE_VISION_ANALYSIS
  // One broker per image analysis id (the unserved ones refuse their jobs),
  // optical flow and trajectories.
  for (const std::string& id : WorkloadLists::visionAnalysisIds())
    runners.push_back(runnerEntry<XPCVisionAnalysisRunner>(id, connect, id));
  addOwnWorkloads<XPCVisionOpticalFlowRunner, XPCVisionTrajectoryRunner>(runners, connect);
#endif
  // The language runners: one natural-language instance per analysis id
  // (each follows its task's own id), translation and semantic rerank.
  for (const std::string_view id : XPCNaturalLanguageRunner::kRuntimeIds)
    runners.push_back(runnerEntry<XPCNaturalLanguageRunner>(std::string(id), plain));
  addOwnWorkloads<XPCTranslationRunner, BgeRerankRunner>(runners, plain);
}

// The runners whose models the signed model manifest authorises.
void addSignedModelRunners(std::vector<RunnerEntry>& runners, const ComputeServiceConnector& connect,
                           std::shared_ptr<SignedManifest> modelManifest, std::shared_ptr<Quarantine> quarantine) {
  SignedModelRunnerEnvironment signedModel;
  signedModel.connect = connect;
  signedModel.manifest = std::move(modelManifest);
  signedModel.quarantine = std::move(quarantine);
  // Each entry keeps its own copy of the environment, so this local may go out of scope; the
  // copies still share one manifest and one quarantine through their pointers.
  addOwnWorkloads<XPCMLXLLMRunner, XPCMLXEmbedRunner, XPCMLXRerankRunner, XPCMLXVLMRunner, XPCCoreMLVisionRunner,
                  XPCMLXBgRemoveRunner, XPCMLXImageGenRunner, XPCMLXFinetuneRunner, XPCMLXVideoRunner>(runners,
                                                                                                       signedModel);
  // The manifest is read from signedModel because the parameter was moved into it above and is
  // null by now.
  const XPCRunnerEnvironment frame{connect, signedModel.manifest, nullptr, postModelCacheChange};
  addOwnWorkloads<XPCWhisperRunner, XPCWhisperSubtitleRunner, XPCMLXSpeechRunner, XPCNeuralTTSRunner>(runners, frame);
  // Image upscaling: only a build pinned to a weights artifact offers it.
  if (const std::optional<UpscaleModelPin> pin = UpscaleModelPin::compiled())
    runners.push_back(runnerEntry<XPCCoreMLUpscaleRunner>(XPCCoreMLUpscaleRunner::kWorkloadID, frame, *pin));
}

// Diffusion image generation: one shared runner of each workload.
void addDiffusionRunners(std::vector<RunnerEntry>& runners, std::shared_ptr<SignedManifest> modelManifest,
                         const ComputeServiceConnector& connect) {
  const XPCRunnerEnvironment frame{connect, std::move(modelManifest), nullptr, postModelCacheChange};
  addOwnWorkloads<StableDiffusionRunner, MLXImageRunner>(runners, frame);
}

// Work this build does not perform: refused with a readable reason.
void addPlaceholderRunners(std::vector<RunnerEntry>& runners) {
  // A placeholder has an entry like real work, so hasRunner answers true for it. That is why
  // unservedWorkloadIds also consults WorkloadLists::servable() instead of relying on the entry
  // alone.
  for (const PlaceholderRunner::Values& values : PlaceholderRunner::all())
    runners.push_back(runnerEntry<PlaceholderRunner>(values.workloadID, values));
}

}  // namespace

std::vector<RunnerEntry> RunnerRegistry::builtInRunners(ComputeServiceConnector connect,
                                                        std::shared_ptr<SignedManifest> modelManifest,
                                                        std::shared_ptr<Quarantine> quarantine) {
  std::vector<RunnerEntry> runners;
  // Order matters if two groups name the same id: the constructor keeps the first entry, so a
  // plain runner wins over a placeholder, and a placeholder over a runner added after it.
  addPlainRunners(runners, connect, quarantine);
  addPlaceholderRunners(runners);
  if (modelManifest) {
    // This call copies the manifest pointer and the next one moves it away. In the opposite order
    // the diffusion runners would be given a null manifest.
    addDiffusionRunners(runners, modelManifest, connect);
    addSignedModelRunners(runners, connect, std::move(modelManifest), std::move(quarantine));
  }
  return runners;
}

bool RunnerRegistry::translationPairsInstalled() { return !language::installedApertiumPairs().empty(); }

bool RunnerRegistry::textRecognitionInstalled() { return !documents::TextRecognizer::supportedLanguages().empty(); }

bool RunnerRegistry::englishWordEmbeddingInstalled() {
  std::error_code error;
  const std::filesystem::path vectors = language::englishWordVectorsPath();
  // An empty file counts as not installed. When file_size fails it returns the largest possible
  // value, which passes the "> 0" test, so the final check of the error is what rejects a file
  // that vanished after the first test.
  return std::filesystem::is_regular_file(vectors, error) && std::filesystem::file_size(vectors, error) > 0 && !error;
}

RunnerRegistry::RunnerRegistry(asio::any_io_executor executor, std::shared_ptr<exec::Clock> clock,
                               std::vector<RunnerEntry> runners, EnvironmentSource environment)
    : exec::Actor(std::move(executor)), clock_(std::move(clock)), environment_(std::move(environment)) {
  for (auto& entry : runners) {
    // The id is copied out before the entry is moved. For a duplicate id emplace leaves the
    // earlier entry in place and the later one is dropped.
    const std::string id = entry.workloadId;
    entries_.emplace(id, std::move(entry));
  }
  // Walks entries_, since the elements of `runners` have been moved from, and so builds one
  // instance per distinct id. Runners get the executor beneath the strand; on the strand itself
  // their work would be serialised with the registry's own state.
  for (const auto& [id, entry] : entries_) {
    if (freshPerCallIds().count(id) == 0) shared_[id] = entry.make(strand().get_inner_executor());
  }
}

// Markers are not translated here, so callers do that first. The lookup runs on the caller's
// thread, outside the strand, which holds only while entries_ stays unchanged after construction.
bool RunnerRegistry::hasRunner(const std::string& workloadId) const { return entries_.count(workloadId) != 0; }

std::vector<std::string> RunnerRegistry::unservedWorkloadIds() const {
  // A set removes duplicates and yields the ids in sorted order, which callers may rely on for a
  // binary search.
  std::set<std::string> known;
  for (const auto& [id, engine] : engineClassTable()) known.insert(id);
  for (const auto& [marker, runner] : markerRunners()) known.insert(marker);
  std::vector<std::string> ids;
  for (const std::string& id : known) {
    // The two tests use different names for a marker: "xpc_nl_ner_v1" itself must be servable,
    // while the runner looked for is "nl_ner".
    const auto marker = markerRunners().find(id);
    const bool served =
        WorkloadLists::servable().count(id) != 0 && hasRunner(marker == markerRunners().end() ? id : marker->second);
    if (!served) ids.push_back(id);
  }
  return ids;
}

asio::awaitable<std::shared_ptr<WorkloadRunner>> RunnerRegistry::runner(std::string workloadId) {
  // The lambda captures nothing: its parameters are copied into the coroutine's frame and last as
  // long as it does, whereas captures would live in the lambda object.
  auto body = [](RunnerRegistry* self, std::string id) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
    auto entry = self->entries_.find(id);
    if (entry == self->entries_.end()) co_return nullptr;
    if (freshPerCallIds().count(id) != 0) co_return entry->second.make(self->strand().get_inner_executor());
    // at() finds the id because the constructor stored a shared runner for each entry outside the
    // fresh set. Two calls for "cpu_bench" thus share one object, while two for "mlx_llm" get
    // separate ones.
    co_return self->shared_.at(id);
  };
  co_return co_await isolated(body(this, std::move(workloadId)));
}

WorkloadConditions RunnerRegistry::conditions(const CapabilityProfile& profile,
                                              const WorkloadEnvironment& environment) {
  WorkloadConditions c;
  c.memoryGB = static_cast<int>(profile.memoryGB);
  // With 0 GPU cores and 64 logical CPUs, gpuCores is 0 and computeCores 64; with 10 GPU cores
  // both are 10.
  c.gpuCores = static_cast<int>(profile.gpu.cores);
  // No GPU backend on Linux: work with a CPU path is gated on the logical CPUs.
  c.computeCores = profile.gpu.cores > 0 ? c.gpuCores : static_cast<int>(profile.cpu.logical);
  c.ane = profile.ane.available;
  // The profile's "os" is the distribution's own release ("12.0.0" on Debian
  // 12), which says nothing about the system-version gates: on the supported
  // Linux releases they are met, their stand-ins shipping with the service.
  c.osVersionGateMet = true;
  c.englishWordEmbedding = environment.englishWordEmbedding;
  c.translationAvailable = environment.translationAvailable;
  c.speech = environment.speechTranscriptionEnabled;
  // Video encoders are FFmpeg's here (software, or VA-API where a device
  // opens); media engines count only Apple's hardware blocks.
  c.media = !profile.media.encoders.empty();
  // An unset list of versions and an empty one both mean no Xcode.
  c.xcode = profile.xcodeVersions && !profile.xcodeVersions->empty();
  // Without a media engine, a whole encoder name must match, ignoring case: "HEVC" qualifies,
  // "av1" does not. The name is taken by value, so lowering it leaves the profile untouched.
  c.heic = profile.media.engines > 0 || std::any_of(profile.media.encoders.begin(), profile.media.encoders.end(),
                                                   [](std::string codec) {
                                                     for (auto& ch : codec) ch = static_cast<char>(std::tolower(ch));
                                                     return codec == "hevc" || codec == "h264";
                                                   });
  // The vision-language runner's own gate: hardware and a verified served model.
  c.vlm = environment.vlmRunnable || XPCMLXVLMRunner::canRun(profile);
  c.kokoro = environment.kokoroServed;
  // The macro is an expression here, so a build must define it, as 0 when the analysis is off; the
  // #if lines alone would accept it undefined.
  c.visionStandIns = TOLVANE_VISION_ANALYSIS != 0;
#if TOLVANE_VISION_ANALYSIS
  // The error code keeps a failed lookup from throwing; a missing cascade simply gives false.
  std::error_code missing;
  c.faceCascade = std::filesystem::is_regular_file(TOLVANE_FACE_CASCADE, missing);
#endif
  c.textRecognition = environment.textRecognition;
  c.servedFamilies = environment.servedFamilies;
  return c;
}

std::vector<std::string> RunnerRegistry::filtered(std::vector<std::string> ids,
                                                  const WorkloadEnvironment& environment) const {
  // Erasing in place keeps the order WorkloadLists chose, which the golden test compares exactly.
  std::erase_if(ids, [&](const std::string& id) {
    // Calling an empty std::function throws, hence the first test. The callback sees the listed
    // id, so a marker has to be switched off under its own name, not its runner's.
    if (environment.laneDisabled && environment.laneDisabled(id)) return true;
    auto marker = markerRunners().find(id);
    return !hasRunner(marker == markerRunners().end() ? id : marker->second);
  });
  return ids;
}

std::vector<std::string> RunnerRegistry::advertisedRuntimeIds(const CapabilityProfile& profile) const {
  // Taken once and used for both steps, so the conditions and the lane switches come from the same
  // moment.
  const WorkloadEnvironment env = environment();
  return filtered(WorkloadLists::advertised(conditions(profile, env)), env);
}

std::vector<std::string> RunnerRegistry::sealedWorkloadIds(const CapabilityProfile& profile) const {
  // The environment is asked for again here, so this list can differ in its basis from one fetched
  // just before if a lane was switched in between.
  const WorkloadEnvironment env = environment();
  return filtered(WorkloadLists::sealed(conditions(profile, env)), env);
}

std::vector<std::string> RunnerRegistry::xpcWorkloadIds(const CapabilityProfile& profile) const {
  const WorkloadEnvironment env = environment();
  return filtered(WorkloadLists::xpc(conditions(profile, env)), env);
}

}  // namespace tolvane
