// Every job kind of the compute service, described once: its methods (plain
// and sealed), its error enumerations, the job family module that serves it,
// its limits and models. The method table the app and the service compare at
// hello (compute_service_protocol.h), the service's job tables and the
// per-family lists of docs/job-kinds.md are all made from these records, so a
// selector is written here and nowhere else.
//
// The records are constexpr data so that the method table, its hash input and
// the service's tables are fixed at compile time; nothing here includes a
// contract. The typed form of a method, Selector<Request, Response>, ties a
// name to its records where the records are known (the handlers, the runners).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

// A method of the table with the records it carries: blobs[0] is a Request
// (its record mapping decodes it), the reply's blobs[0] a Response.
template <class RequestRecord, class ResponseRecord>
struct Selector {
  using Request = RequestRecord;
  using Response = ResponseRecord;
  // A view, not a copy: the text has to outlive the selector. The names in the records below are
  // string literals, which last for the whole run.
  std::string_view name;
  // Lets a typed selector be passed wherever a bare method name is expected, at the price of
  // losing the record types there.
  constexpr operator std::string_view() const { return name; }
};

namespace job_kinds {

// Where a kind's handlers are built: the service itself, a job family module
// ("array" is libtolvane-jobs-array.so), or nowhere yet (its methods answer
// unsupportedRunner).
inline constexpr std::string_view kInService = "service";
// kFamilies has no entry for this value, so code that looks up a kind's family has to treat kinds
// such as kVisionDepth apart.
inline constexpr std::string_view kNotBuilt = "";

// An aggregate filled with designated initializers, which have to follow the order of the members
// below; a field left out becomes an empty view or 0. That is how a kind says it lacks a sealed
// method, a fixed model or a limit of its own.
struct JobKind {
  // The kind's own name, which need not match the id of the workload that uses it: kChat is "chat"
  // here while its workload is "mlx_llm".
  std::string_view name;
  // Has to be the name of an entry in kFamilies or kNotBuilt. It is plain text, so a misspelled
  // family still compiles.
  std::string_view family;
  // The plain methods (a second one where two plain methods share the kind's
  // worker and sealed form) and the sealed method; empty where there is none.
  std::string_view plain;
  // Set by kAudioDSP alone, for normalising and denoising. Code that lists the methods of a kind
  // has to read this field as well as plain, or the denoise method goes missing.
  std::string_view plainAlso;
  // Set together with sealedError in the records below: a kind has both or neither. kMLXEmbed and
  // kVideoGeneration, for example, have neither.
  std::string_view sealed;
  // The contract's error enumerations, whose names are the reply's error
  // domains ("XPC<Kind>ContractError", "SealedXPC<Kind>ContractError").
  std::string_view plainError;
  // Copy the name from the contract instead of building it from the kind. kWhisper has
  // "SealedXPCWhisperError", without "Contract", and kCaption, kVisionDepth and kUpscale share one
  // name. A domain therefore does not always tell which kind failed.
  std::string_view sealedError;
  // The largest encrypted result the sealed method hands back (0: the
  // frame's own cap for inline results).
  std::int64_t sealedOutputMaximumBytes = 0;
  // The models the kind runs (empty: chosen by the signed manifest, or none).
  std::string_view models;
  // Text for people to read; two kinds may do similar work, so a summary does not identify a kind.
  std::string_view summary;
};

// A job family module and what it loads; kinds name it by `name`.
struct Family {
  // The link from JobKind::family, compared as text. Renaming a family means changing the kinds
  // that name it too.
  std::string_view name;
  // A description in prose, not a list of library names to load from.
  std::string_view loads;
};

// The array's length is deduced from its entries, which is why each is written as a full
// Family{...}: deduction needs them to have one type. The service has an entry too, although it is
// not a module, so kinds served there find their family like the others.
inline constexpr std::array kFamilies = {
    Family{kInService, "nothing beyond the service: the in-house engine, the system's word vectors"},
    Family{"array", "LibTorch"},
    Family{"media", "FFmpeg, and LibTorch where it is installed"},
    Family{"vision", "Poppler, libtiff, giflib and the image codecs, with the in-house engine route"},
    Family{"tabular", "XGBoost"},
    Family{"audio", "FFTW, PocketSphinx"},
    Family{"speech", "eSpeak NG"},
    Family{"image", "OpenCV, libheif"},
    Family{"analysis", "OpenCV, ZBar, FFmpeg frames and the vision inputs' image decoders"},
    Family{"language", "CLD2, Apertium's programs"},
    Family{"documents", "Tesseract, qpdf, Poppler, cairo"},
};

// ---- The methods that are not jobs.
inline constexpr std::string_view kSealedExecutorKeyRegistration = "sealedExecutorKeyRegistration:";
// The colons belong to the name. Methods are known by this exact text, so dropping one gives a
// different method.
inline constexpr std::string_view kSealedExecutorKeyProof = "sealedExecutorKeyProof:reply:";
// Takes no kind in its name, unlike the methods of the records below, which have one or more of
// their own per kind.
inline constexpr std::string_view kLegacyExecute = "execute:reply:";
inline constexpr std::string_view kExecutionProgress = "executionProgress:reply:";
// Has an extra "after" part that kExecutionProgress lacks.
inline constexpr std::string_view kExecutionText = "executionText:after:reply:";
// Like the key registration, this name has no reply part; the other four methods of this group do.
inline constexpr std::string_view kCancel = "cancel:";

// ---- The job kinds.
inline constexpr JobKind kSentenceEmbedding{
    .name = "sentence_embedding",
    .family = kInService,
    .plain = "executeEmbedding:reply:",
    .sealed = "executeSealedEmbedding:reply:",
    .plainError = "XPCEmbeddingContractError",
    .sealedError = "SealedXPCEmbeddingContractError",
    .models = "the system's English word vectors",
    .summary = "sentence embeddings"};
// The method names mention MLX but the family is the service itself, so the family cannot be read
// off a method name. No models are listed, which means the choice is not fixed here.
inline constexpr JobKind kChat{
    .name = "chat",
    .family = kInService,
    .plain = "executeMLXLLM:reply:",
    .sealed = "executeSealedMLXLLM:reply:",
    .plainError = "XPCMLXLLMContractError",
    .sealedError = "SealedXPCMLXLLMContractError",
    .summary = "chat on the in-house engine, streamed text, chat rows"};
// Has no sealed method, so its sealed fields and its output limit stay at their defaults.
inline constexpr JobKind kMLXEmbed{
    .name = "mlx_embed",
    .family = "array",
    .plain = "executeMLXEmbed:reply:",
    .plainError = "XPCMLXEmbedContractError",
    .summary = "text embeddings on the array library, model kept resident"};
// Separate from kSemanticRerank in methods, errors and models, although both rerank and both are
// served by the service itself.
inline constexpr JobKind kMLXRerank{
    .name = "mlx_rerank",
    .family = kInService,
    .plain = "executeMLXRerank:reply:",
    .plainError = "XPCMLXRerankContractError",
    .summary = "reranking on the in-house engine"};
// The output limit is 1 GiB plus 256 KiB: 1,073,741,824 + 262,144 = 1,074,003,968.
// workloads::kMLXFinetune reads it from here, so a change moves both.
inline constexpr JobKind kMLXFinetune{
    .name = "mlx_finetune",
    .family = "array",
    .plain = "executeMLXFinetune:reply:",
    .sealed = "executeSealedMLXFinetune:ciphertext:reply:",
    .plainError = "XPCMLXFinetuneContractError",
    .sealedError = "SealedXPCMLXFinetuneContractError",
    .sealedOutputMaximumBytes = 1'074'003'968,
    .summary = "LoRA fine-tuning, the adapter as the reply's file"};
// The plain name feeds kImageGenerationMethod, and plainError has to equal what errorDomain
// returns in the contract. The limit of 104,988,672 is the contract's largest PNG, 104,857,600
// bytes, plus 131,072 bytes, so an encrypted result may be larger than the plain image. Lowering
// it below the first number would refuse images the contract allows.
inline constexpr JobKind kImageGeneration{
    .name = "image_generation",
    .family = "array",
    .plain = "executeImageGeneration:reply:",
    .sealed = "executeSealedImageGeneration:ciphertext:reply:",
    .plainError = "XPCImageGenerationContractError",
    .sealedError = "SealedXPCImageGenerationContractError",
    .sealedOutputMaximumBytes = 104'988'672,
    .models = "the diffusion presets' verified snapshots",
    .summary = "diffusion image generation, the PNG as the reply's file"};
inline constexpr JobKind kVideoGeneration{
    .name = "video_generation",
    .family = "media",
    .plain = "executeVideoGeneration:reply:",
    .plainError = "XPCVideoGenerationContractError",
    .models = "Wan 2.2 TI2V 5B",
    .summary = "text and image to video (with LibTorch), the MP4 as the reply's file"};
// Easily confused with kImageGeneration, but it has its own method and error enumeration and no
// sealed form.
inline constexpr JobKind kMLXImageGeneration{
    .name = "mlx_image_generation",
    .family = "array",
    .plain = "executeMLXImageGeneration:reply:",
    .plainError = "XPCMLXImageGenerationContractError",
    .models = "FLUX.2 klein 4B",
    .summary = "image generation, the PNG as the reply's file"};
// Where the plain name has an "input" part, the sealed one has "ciphertext" in its place. The same
// swap is found in other kinds that take an input beside the request.
inline constexpr JobKind kVisionLanguage{
    .name = "vision_language",
    .family = "vision",
    .plain = "executeMLXVLM:input:reply:",
    .sealed = "executeSealedMLXVLM:ciphertext:reply:",
    .plainError = "XPCMLXVLMContractError",
    .sealedError = "SealedXPCMLXVLMContractError",
    .summary = "image and document prompts on the in-house engine"};
// Named after its task while the methods say CoreMLVision; the method text is what has to match,
// not the constant's name.
inline constexpr JobKind kCaption{
    .name = "caption",
    .family = "vision",
    .plain = "executeCoreMLVision:input:reply:",
    .sealed = "executeSealedCoreMLVision:ciphertext:reply:",
    .plainError = "XPCCoreMLVisionContractError",
    .sealedError = "SealedXPCModelVisionContractError",
    .summary = "image captions on the vision-language worker"};
// The record is complete although no module serves the kind, so its methods keep their place in
// the table. Building it later means changing the family here, not adding names.
inline constexpr JobKind kVisionDepth{
    .name = "vision_depth",
    .family = kNotBuilt,
    .plain = "executeVisionDepth:input:reply:",
    .sealed = "executeSealedVisionDepth:ciphertext:reply:",
    .plainError = "XPCVisionDepthContractError",
    .sealedError = "SealedXPCModelVisionContractError",
    .summary = "depth maps"};
// Both names carry a "model" part that other kinds lack, because the weights come with the call
// and not from a snapshot.
inline constexpr JobKind kUpscale{
    .name = "upscale",
    .family = "array",
    .plain = "executeCoreMLUpscale:input:model:reply:",
    .sealed = "executeSealedCoreMLUpscale:ciphertext:model:reply:",
    .plainError = "XPCCoreMLUpscaleContractError",
    .sealedError = "SealedXPCModelVisionContractError",
    .models = "the RRDB weights handed over beside the image",
    .summary = "image upscaling"};
inline constexpr JobKind kBackgroundRemoval{
    .name = "background_removal",
    .family = "array",
    .plain = "executeMLXBgRemove:input:reply:",
    .plainError = "XPCMLXBgRemoveContractError",
    .models = "BiRefNet",
    .summary = "background removal, the cut-out PNG as the reply's file"};
// Transcription and subtitles are two kinds with separate methods and error names, even though
// both run Whisper in the same family.
inline constexpr JobKind kWhisper{
    .name = "whisper",
    .family = "media",
    .plain = "executeWhisper:input:reply:",
    .sealed = "executeSealedWhisper:ciphertext:reply:",
    .plainError = "XPCWhisperContractError",
    .sealedError = "SealedXPCWhisperError",
    .summary = "Whisper transcription (with LibTorch)"};
inline constexpr JobKind kWhisperSubtitle{
    .name = "whisper_subtitle",
    .family = "media",
    .plain = "executeWhisperSubtitle:input:reply:",
    .sealed = "executeSealedWhisperSubtitle:ciphertext:reply:",
    .plainError = "XPCWhisperSubtitleContractError",
    .sealedError = "SealedXPCWhisperSubtitleError",
    .summary = "Whisper subtitles (with LibTorch)"};
// Keeps its plain and sealed names with the family set to kNotBuilt, as kDiarization does below.
inline constexpr JobKind kParakeet{
    .name = "parakeet_asr",
    .family = kNotBuilt,
    .plain = "executeParakeetASR:input:reply:",
    .sealed = "executeSealedParakeetASR:ciphertext:reply:",
    .plainError = "XPCParakeetASRContractError",
    .sealedError = "SealedXPCParakeetASRError",
    .summary = "Parakeet transcription"};
inline constexpr JobKind kDiarization{
    .name = "diarization",
    .family = kNotBuilt,
    .plain = "executeDiarization:input:reply:",
    .sealed = "executeSealedDiarization:ciphertext:reply:",
    .plainError = "XPCDiarizationContractError",
    .sealedError = "SealedXPCDiarizationError",
    .summary = "speaker diarization"};
inline constexpr JobKind kMLXSpeech{
    .name = "mlx_speech",
    .family = "array",
    .plain = "executeMLXSpeech:reply:",
    .plainError = "XPCMLXSpeechContractError",
    .summary = "text to speech on the array library, the WAV as the reply's file"};
// The sealed name has no ciphertext part, unlike the sealed names of kinds that take a file; text
// is the whole input of speech.
inline constexpr JobKind kNeuralTTS{
    .name = "neural_tts",
    .family = "array",
    .plain = "executeNeuralTTS:reply:",
    .sealed = "executeSealedNeuralTTS:reply:",
    .plainError = "XPCNeuralTTSContractError",
    .sealedError = "SealedXPCNeuralTTSError",
    .models = "Kokoro 82M",
    .summary = "Kokoro speech, the WAV as the reply's file"};
// The plain name covers language detection while the sealed one says NaturalLanguage. The plain
// error name is shared with kNamedEntityRecognition and kSentiment, so that domain alone does not
// say which of the three was asked.
inline constexpr JobKind kNaturalLanguage{
    .name = "natural_language",
    .family = "language",
    .plain = "executeLanguageDetection:reply:",
    .sealed = "executeSealedNaturalLanguage:reply:",
    .plainError = "XPCNaturalLanguageContractError",
    .sealedError = "SealedXPCNaturalLanguageContractError",
    .summary = "language identification (CLD2)"};
// Differs from kNaturalLanguage in having no sealed name and no family that serves it, though the
// plain error name is the same.
inline constexpr JobKind kNamedEntityRecognition{
    .name = "named_entity_recognition",
    .family = kNotBuilt,
    .plain = "executeNamedEntityRecognition:reply:",
    .plainError = "XPCNaturalLanguageContractError",
    .summary = "named entities"};
inline constexpr JobKind kSentiment{
    .name = "sentiment",
    .family = kNotBuilt,
    .plain = "executeSentiment:reply:",
    .plainError = "XPCNaturalLanguageContractError",
    .summary = "sentiment"};
// Lists the same word vectors as kSentenceEmbedding, on whose kind of embeddings it ranks.
inline constexpr JobKind kSemanticRerank{
    .name = "semantic_rerank",
    .family = kInService,
    .plain = "executeRerank:reply:",
    .sealed = "executeSealedRerank:reply:",
    .plainError = "XPCRerankContractError",
    .sealedError = "SealedXPCRerankContractError",
    .models = "the system's English word vectors",
    .summary = "reranking on sentence embeddings"};
// The audio comes inside the result, whereas kMLXSpeech and kNeuralTTS return a WAV file. A reader
// of replies cannot treat the speech kinds alike.
inline constexpr JobKind kSpeechSynthesis{
    .name = "speech_synthesis",
    .family = "speech",
    .plain = "executeSpeechSynthesis:reply:",
    .sealed = "executeSealedSpeechSynthesis:reply:",
    .plainError = "XPCSpeechSynthesisContractError",
    .sealedError = "SealedXPCSpeechSynthesisContractError",
    .summary = "system voices (eSpeak NG), the audio inside the result"};
// Not built, yet both names are present, so a caller learns this from the answer and not from a
// missing method.
inline constexpr JobKind kAudioClassification{
    .name = "audio_classification",
    .family = kNotBuilt,
    .plain = "executeAudioClassification:input:reply:",
    .sealed = "executeSealedAudioClassification:ciphertext:reply:",
    .plainError = "XPCAudioClassificationContractError",
    .sealedError = "SealedXPCAudioClassificationError",
    .summary = "sound classification"};
inline constexpr JobKind kSpeechTranscribe{
    .name = "speech_transcribe",
    .family = "audio",
    .plain = "executeSpeechTranscribe:input:reply:",
    .sealed = "executeSealedSpeechTranscribe:ciphertext:reply:",
    .plainError = "XPCSpeechTranscribeContractError",
    .sealedError = "SealedXPCSpeechTranscribeError",
    .summary = "on-device transcription (PocketSphinx)"};
inline constexpr JobKind kVisionScene{
    .name = "vision_scene",
    .family = kNotBuilt,
    .plain = "executeVisionScene:input:reply:",
    .sealed = "executeSealedVisionScene:ciphertext:reply:",
    .plainError = "XPCVisionSceneContractError",
    .sealedError = "SealedXPCVisionSceneContractError",
    .summary = "scene classification"};
inline constexpr JobKind kVideoThumbnail{
    .name = "video_thumbnail",
    .family = "media",
    .plain = "executeAVThumbnail:input:reply:",
    .sealed = "executeSealedAVThumbnail:ciphertext:reply:",
    .plainError = "XPCAVThumbnailContractError",
    .sealedError = "SealedXPCAVThumbnailContractError",
    .summary = "video thumbnails"};
inline constexpr JobKind kOpticalFlow{
    .name = "optical_flow",
    .family = "analysis",
    .plain = "executeVisionOpticalFlow:input:reply:",
    .sealed = "executeSealedVisionOpticalFlow:ciphertext:reply:",
    .plainError = "XPCVisionOpticalFlowContractError",
    .sealedError = "SealedXPCVisionOpticalFlowContractError",
    .summary = "optical flow between frames"};
inline constexpr JobKind kTrajectory{
    .name = "trajectory",
    .family = "analysis",
    .plain = "executeVisionTrajectory:input:reply:",
    .sealed = "executeSealedVisionTrajectory:ciphertext:reply:",
    .plainError = "XPCVisionTrajectoryContractError",
    .sealedError = "SealedXPCVisionTrajectoryContractError",
    .summary = "trajectories of moving objects"};
// Has no input or ciphertext part in its names, because the benchmark needs no data beside its
// request.
inline constexpr JobKind kCPUBench{
    .name = "cpu_bench",
    .family = kInService,
    .plain = "executeCPUBench:reply:",
    .sealed = "executeSealedCPUBench:reply:",
    .plainError = "XPCCPUBenchContractError",
    .sealedError = "SealedXPCCPUBenchContractError",
    .summary = "the CPU benchmark"};
inline constexpr JobKind kHEIC{
    .name = "heic",
    .family = "image",
    .plain = "executeHEIC:input:reply:",
    .sealed = "executeSealedHEIC:ciphertext:reply:",
    .plainError = "XPCHEICContractError",
    .sealedError = "SealedXPCHEICContractError",
    .summary = "HEIC conversion"};
// The methods keep CreateML in their names while the family that serves them is "tabular", on
// XGBoost.
inline constexpr JobKind kTabularTraining{
    .name = "tabular_training",
    .family = "tabular",
    .plain = "executeCreateMLTrain:input:reply:",
    .sealed = "executeSealedCreateMLTrain:ciphertext:reply:",
    .plainError = "XPCCreateMLTrainContractError",
    .sealedError = "SealedXPCCreateMLTrainContractError",
    .summary = "tabular model training, the model as the reply's file"};
inline constexpr JobKind kVideoTranscode{
    .name = "video_transcode",
    .family = "media",
    .plain = "executeVTTranscode:input:reply:",
    .sealed = "executeSealedVTTranscode:ciphertext:reply:",
    .plainError = "XPCVTTranscodeContractError",
    .sealedError = "SealedXPCVTTranscodeContractError",
    .summary = "video transcoding"};
inline constexpr JobKind kVideoCompose{
    .name = "video_compose",
    .family = "media",
    .plain = "executeAVCompose:input:reply:",
    .sealed = "executeSealedAVCompose:ciphertext:reply:",
    .plainError = "XPCAVComposeContractError",
    .sealedError = "SealedXPCAVComposeContractError",
    .summary = "clip composition"};
inline constexpr JobKind kPDFOperations{
    .name = "pdf_operations",
    .family = "documents",
    .plain = "executePDFKitOps:input:reply:",
    .sealed = "executeSealedPDFKitOps:ciphertext:reply:",
    .plainError = "XPCPDFKitOpsContractError",
    .sealedError = "SealedXPCPDFKitOpsContractError",
    .summary = "PDF operations"};
// Two plain methods lead to one sealed method, so a sealed job has to say inside its request which
// of the two it wants.
inline constexpr JobKind kAudioDSP{
    .name = "audio_dsp",
    .family = "audio",
    .plain = "executeAudioNormalize:input:reply:",
    .plainAlso = "executeAudioDenoise:input:reply:",
    .sealed = "executeSealedAudioDSP:ciphertext:reply:",
    .plainError = "XPCAudioDSPContractError",
    .sealedError = "SealedXPCAudioDSPContractError",
    .summary = "loudness normalisation and denoising (FFTW)"};
inline constexpr JobKind kTranslation{
    .name = "translation",
    .family = "language",
    .plain = "executeTranslation:reply:",
    .sealed = "executeSealedTranslation:reply:",
    .plainError = "XPCTranslationContractError",
    .sealedError = "SealedXPCTranslationContractError",
    .summary = "translation (Apertium)"};
inline constexpr JobKind kVisionOCR{
    .name = "vision_ocr",
    .family = "documents",
    .plain = "executeVisionOCR:input:reply:",
    .sealed = "executeSealedVisionOCR:ciphertext:reply:",
    .plainError = "XPCVisionOCRContractError",
    .sealedError = "SealedXPCVisionOCRContractError",
    .summary = "text recognition in images and PDF pages (Tesseract)"};
inline constexpr JobKind kVisionAnalysis{
    .name = "vision_analysis",
    .family = "analysis",
    .plain = "executeVisionAnalysis:input:reply:",
    .sealed = "executeSealedVisionAnalysis:ciphertext:reply:",
    .plainError = "XPCVisionAnalysisContractError",
    .sealedError = "SealedXPCVisionAnalysisContractError",
    .summary = "image analysis: faces, barcodes, rectangles, saliency"};
// A kind added after this one also has to go into kAll, with the array size raised. With 41
// unchanged a 42nd pointer does not compile, and a raised size without the pointer leaves a null
// at the end for loops to trip over.
inline constexpr JobKind kImageFilter{
    .name = "image_filter",
    .family = "image",
    .plain = "executeImageFilter:input:reply:",
    .sealed = "executeSealedImageFilter:ciphertext:reply:",
    .plainError = "XPCImageFilterContractError",
    .sealedError = "SealedXPCImageFilterContractError",
    .summary = "image filters (OpenCV)"};

// Every kind, in the order of their first method in the table.
inline constexpr std::array<const JobKind*, 41> kAll = {
    &kSentenceEmbedding, &kChat,          &kMLXEmbed,         &kMLXRerank,          &kMLXFinetune,
    &kImageGeneration,   &kVideoGeneration, &kMLXImageGeneration, &kVisionLanguage,  &kCaption,
    &kVisionDepth,       &kUpscale,       &kBackgroundRemoval, &kWhisper,           &kWhisperSubtitle,
    &kParakeet,          &kDiarization,   &kMLXSpeech,        &kNeuralTTS,          &kNaturalLanguage,
    &kNamedEntityRecognition, &kSentiment, &kSemanticRerank,  &kSpeechSynthesis,    &kAudioClassification,
    &kSpeechTranscribe,  &kVisionScene,   &kVideoThumbnail,   &kOpticalFlow,        &kTrajectory,
    &kCPUBench,          &kHEIC,          &kTabularTraining,  &kVideoTranscode,     &kVideoCompose,
    &kPDFOperations,     &kAudioDSP,      &kTranslation,      &kVisionOCR,          &kVisionAnalysis,
    &kImageFilter,
};

// ---- The workloads the app's runners serve.
//
// A workload is what the coordinator assigns by id; the app's runner of it
// sends the job to its kind's methods above. Its record holds what results
// and checks carry as wire texts (the engine the result names, the sealed
// output's content type) and the sealed road's caps; a runner names the record
// rather than copying them. Caps left 0 are not the kind's (it has no such
// road, or its own code bounds the input).
struct Workload {
  // The one member without a default. Left out it would be a null pointer, where the other texts
  // fall back to an empty string.
  const char* id;
  // Write the text in full rather than joining it from the id: most follow "<id>:xpc_no_network",
  // but kKokoroSpeech has "kokoro_tts:mlx_xpc" and kPDFOperations just its id.
  const char* engineUsed = "";
  // Says whether the sealed output travels as a file: kMLXLLM ends in "sealed_xpc_v1", the others
  // that set this in "sealed_xpc_file_v1".
  const char* sealedEngineUsed = "";
  // Overridden by the three workloads whose sealed output is a bundle: fine-tuning, PDF operations
  // and tabular training.
  const char* sealedContentType = "application/json";
  // 64 KiB; none of the records below changes it.
  std::size_t sealedManifestMaxBytes = 65'536;
  // A lower bound, so an empty sealed input is refused along with very short ones. Some upper caps
  // are a round size plus these same 16 bytes: kMLXLLM has 1,152 KiB + 16 = 1,179,664.
  std::int64_t sealedInputMinBytes = 16;
  // Test for 0 before comparing: taken as a real cap, 0 would refuse every input.
  std::int64_t sealedInputMaxBytes = 0;
  // Not tied to JobKind::sealedOutputMaximumBytes except in kMLXFinetune, which copies it.
  // Elsewhere the two are separate numbers, and one may be 0 while the other is set.
  std::int64_t sealedOutputMaxBytes = 0;
  // Runners of a signed model: the words of their messages ("embedding",
  // "MLX VLM"), the whole text prepare refuses a task it does not hold with,
  // and the cap of the input payload (0: none of the runner's own).
  const char* subject = "";
  // Sent as it stands, so it includes its own prefix, such as "input_rejected: ", where one is
  // wanted.
  const char* prepareRefusal = "";
  // Unsigned, while the sealed input and output caps are signed, so mixing them needs a
  // conversion. Counts the payload as sent, base64 included: 16 MiB make 22,369,624 characters,
  // which leaves 130,376 bytes of kMLXVideo's 22,500,000 for the texts.
  std::size_t payloadMaxBytes = 0;
};

namespace workloads {

// The workload of job_kinds::kChat. No payload cap is given, so the runner has none from this
// record.
inline constexpr Workload kMLXLLM{.id = "mlx_llm",
                                  .engineUsed = "mlx_llm:xpc_no_network",
                                  .sealedEngineUsed = "mlx_llm:sealed_xpc_v1",
                                  .sealedInputMaxBytes = 1'179'664,
                                  .subject = "MLX"};
// The id is the coordinator's word and has to stay "llama_embed", whatever the constant is called;
// changing it would leave assigned tasks without a runner.
inline constexpr Workload kMLXEmbed{
    .id = "llama_embed",
    .subject = "embedding",
    .prepareRefusal = "input_rejected: MLX embeddings require a standard, assignment-scoped task",
    .payloadMaxBytes = 25'169'920};  // 24 MiB + 4 KiB
// The allowance above the whole MiB is the same 4,096 bytes as for embeddings: 6,291,456 + 4,096 =
// 6,295,552.
inline constexpr Workload kMLXRerank{
    .id = "mlx_rerank",
    .subject = "rerank",
    .prepareRefusal = "input_rejected: MLX reranking requires a standard, assignment-scoped task",
    .payloadMaxBytes = 6'295'552};  // 6 MiB + 4 KiB
// Gives just the id and the words for messages; engine names, refusal text and caps stay at their
// defaults, so they must not be taken from here.
inline constexpr Workload kMLXVLM{.id = "mlx_vlm", .subject = "MLX VLM"};
// The output cap is written with job_kinds:: because inside this initializer the bare name already
// means the workload being defined. The input cap is 20 MiB plus 128 KiB: 20,971,520 + 131,072.
inline constexpr Workload kMLXFinetune{.id = "mlx_finetune",
                                       .engineUsed = "mlx_finetune:xpc_no_network",
                                       .sealedEngineUsed = "mlx_finetune:sealed_xpc_file_v1",
                                       .sealedContentType = "application/vnd.tolvane.mlx-finetune-bundle",
                                       .sealedInputMaxBytes = 21'102'592,
                                       .sealedOutputMaxBytes = job_kinds::kMLXFinetune.sealedOutputMaximumBytes,
                                       .subject = "MLX"};
// The payload holds a prompt and settings but no image, so 262,144 bytes, 256 KiB, is small beside
// kMLXVideo, which carries a frame.
inline constexpr Workload kMLXImageGen{.id = "mlx_image_gen",
                                       .engineUsed = "mlx_image_gen:xpc_no_network",
                                       .subject = "image",
                                       .prepareRefusal = "sealed execution is not available for this image lane yet",
                                       .payloadMaxBytes = 262'144};
// A 16 MiB first frame in base64 and the texts.
inline constexpr Workload kMLXVideo{.id = "mlx_video",
                                    .engineUsed = "mlx_video:xpc_no_network",
                                    .subject = "video",
                                    .prepareRefusal = "sealed execution is not available for video generation yet",
                                    .payloadMaxBytes = 22'500'000};
// 50 MiB exactly, with no allowance added for the text around the image.
inline constexpr Workload kMLXBgRemove{
    .id = "mlx_bgremove",
    .engineUsed = "mlx_bgremove:xpc_no_network",
    .subject = "background-removal",
    .prepareRefusal = "input_rejected: background removal requires a standard, assignment-scoped task",
    .payloadMaxBytes = 52'428'800};
// 96 MiB plus 128 KiB: 100,663,296 + 131,072 = 100,794,368. The kind's own record leaves its limit
// at 0, so this is where the number is kept.
inline constexpr Workload kCoreMLUpscale{.id = "coreml_upscale",
                                         .engineUsed = "coreml_upscale:xpc_no_network",
                                         .sealedEngineUsed = "coreml_upscale:sealed_xpc_file_v1",
                                         .sealedOutputMaxBytes = 100'794'368};
// Shares its name with the job kind. Inside this namespace the bare name means the workload, so
// the kind has to be written job_kinds::kCaption.
inline constexpr Workload kCaption{.id = "coreml_vision",
                                   .engineUsed = "coreml_vision:xpc_no_network",
                                   .sealedEngineUsed = "coreml_vision:sealed_xpc_file_v1",
                                   .subject = "image-caption"};
// The sealed caps stay 0 here and in the next two records, which means the size of the audio is
// bounded by other code.
inline constexpr Workload kWhisper{.id = "whisper_ane",
                                   .engineUsed = "whisper_ane:xpc_no_network",
                                   .sealedEngineUsed = "whisper_ane:sealed_xpc_file_v1"};
inline constexpr Workload kWhisperSubtitle{.id = "whisper_subtitle",
                                           .engineUsed = "whisper_subtitle:xpc_no_network",
                                           .sealedEngineUsed = "whisper_subtitle:sealed_xpc_file_v1"};
inline constexpr Workload kSpeechTranscribe{.id = "speech_transcribe",
                                            .engineUsed = "speech_transcribe:xpc_no_network",
                                            .sealedEngineUsed = "speech_transcribe:sealed_xpc_file_v1"};
// A separate id from kNeuralTTS, with an engine name of its own and no sealed engine.
inline constexpr Workload kKokoroSpeech{.id = "kokoro_tts", .engineUsed = "kokoro_tts:mlx_xpc"};
// The input is text and the output sound, hence the gap between the caps: 512 KiB plus 16 bytes
// going in, and 512 MiB plus 4 KiB, 536,870,912 + 4,096, coming out.
inline constexpr Workload kNeuralTTS{.id = "neural_tts",
                                     .engineUsed = "neural_tts:xpc_no_network",
                                     .sealedEngineUsed = "neural_tts:sealed_xpc_file_v1",
                                     .sealedInputMaxBytes = 524'304,
                                     .sealedOutputMaxBytes = 536'875'008};
// Names no plain engine, and caps the sealed input at 128 KiB plus 16 bytes. The output cap stays
// 0.
inline constexpr Workload kSpeechSynthesis{.id = "avspeech_tts",
                                           .sealedEngineUsed = "avspeech_tts:sealed_xpc_file_v1",
                                           .sealedInputMaxBytes = 131'088};
// This and the two records after it give just an id, so everything else is at its default: empty
// engine names, JSON as the content type and no caps.
inline constexpr Workload kTranslation{.id = "apple_translate"};
// The id does not resemble the kind's name, "semantic_rerank"; search for the constant, not for
// the text.
inline constexpr Workload kSemanticRerank{.id = "bge_rerank"};
inline constexpr Workload kLanguageDetection{.id = "nl_langdetect"};
// Large in and small out, since images and pages become text: 100 MiB plus 128 KiB against 20 MiB
// plus 4 KiB, 20,971,520 + 4,096.
inline constexpr Workload kVisionOCR{.id = "vision_ocr",
                                     .sealedInputMaxBytes = 104'988'672,
                                     .sealedOutputMaxBytes = 20'975'616};
// A sealed input and its encrypted bundle share one cap.
inline constexpr Workload kPDFOperations{.id = "pdfkit_ops",
                                         .engineUsed = "pdfkit_ops",
                                         .sealedEngineUsed = "pdfkit_ops:sealed_xpc_file_v1",
                                         .sealedContentType = "application/vnd.tolvane.pdfkit-ops-bundle",
                                         .sealedInputMaxBytes = 1'073'872'896,
                                         .sealedOutputMaxBytes = 1'073'872'896};
// The filter response may hold 20 MiB of result text, 20,971,520 bytes. This cap adds 16,384
// bytes, so the largest legal result still fits once it is sealed with its other fields, as long
// as they stay within that margin.
inline constexpr Workload kImageFilter{.id = "image_filter",
                                      .sealedEngineUsed = "image_filter:sealed_xpc_file_v1",
                                      .sealedOutputMaxBytes = 20'987'904};
// 140 MiB plus 4 KiB: 146,800,640 + 4,096 = 146,804,736.
inline constexpr Workload kHEIC{.id = "videotoolbox_heic",
                                .sealedEngineUsed = "videotoolbox_heic:sealed_xpc_file_v1",
                                .sealedOutputMaxBytes = 146'804'736};
// In-process: no service road.
inline constexpr Workload kMediaSplit{.id = "media_split"};
// Has no service methods to name, so the engine texts stay empty and the sealed defaults have no
// use here.
inline constexpr Workload kMediaConcat{.id = "media_concat"};
// The input cap is 50 MiB plus 128 KiB, 52,428,800 + 131,072. The output cap is a bare number
// because the kind's record sets none to copy, unlike kMLXFinetune.
inline constexpr Workload kTabularTraining{.id = "createml_train",
                                           .sealedEngineUsed = "createml_train:sealed_xpc_file_v1",
                                           .sealedContentType = "application/vnd.tolvane.createml-train-bundle",
                                           .sealedInputMaxBytes = 52'559'872,
                                           .sealedOutputMaxBytes = 104'988'672};

}  // namespace workloads

}  // namespace job_kinds
}  // namespace tolvane
