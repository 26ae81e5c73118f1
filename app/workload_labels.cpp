/*
 * Maps workload ids to the English texts shown for them and tells which ids are on offer. One
 * table holds the texts, and two id sets beside it mark the kinds not yet live and the kinds the
 * owner may offer. The single-text lookups search the table and fall back to a general phrase for
 * an unknown id, while the list of offered types is the part of the table that the offer set
 * names. The table and both sets are built on first use and constant afterwards, so calls may come
 * in any order.
 */
#include "app/workload_labels.h"

#include <algorithm>

namespace tolvane {

// Hands out the one shared table by reference, so callers may keep references to its entries until
// static objects are destroyed at program exit. Keys match exactly and case-sensitively. Adding or
// removing an entry also means changing the size of 64 that the test expects.
const std::map<std::string, WorkloadLabels::Label>& WorkloadLabels::table() {
  // Built once, on the first call; other threads that arrive meanwhile wait until it is complete.
  // Each inner brace fills a Label by position: what is happening, what has happened, then the
  // description. All three are strings, so swapping the first two would still compile and show the
  // wrong tense. A repeated id would not give a second entry, since a map holds one value per key.
  static const std::map<std::string, Label> kTable = {
      {"whisper_ane", {"Transcribing audio", "Transcribed audio", "Converts spoken audio into timestamped text with Whisper on the GPU."}},
      {"coreml_embed", {"Finding text meaning", "Analyzed text meaning", "Turns sentences into numerical fingerprints so apps can find related content."}},
      {"coreml_vision", {"Understanding an image", "Analyzed an image", "Describes what's in a photo using on-device vision models."}},
      {"parakeet_asr", {"Transcribing audio", "Transcribed audio", "Converts speech to text with word-level timings."}},
      {"mlx_llm", {"Running a chat model", "Answered with a chat model", "Generates text from a language model on this computer."}},
      {"mlx_image", {"Generating an image", "Generated an image", "Creates an image from a text description on this computer."}},
      {"mlx_image_gen", {"Generating an image", "Generated an image", "Creates an image from a text description on this computer."}},
      {"mlx_bgremove", {"Removing an image background", "Removed an image background", "Cuts the subject out of a photo on this computer."}},
      {"llama_embed", {"Creating text embeddings", "Created text embeddings", "Turns short passages of text into search vectors on this computer."}},
      {"mlx_rerank", {"Ranking search results", "Ranked search results", "Scores how well passages of text answer a search query on this computer."}},
      {"kokoro_tts", {"Generating speech", "Generated speech", "Reads text aloud in a stock voice on this computer."}},
      {"mlx_video", {"Generating a video", "Generated a video", "Creates a short video clip from a text description, optionally starting from an image, on this computer."}},
      {"cpu_bench", {"Running a quick check", "Ran a quick check", "A short CPU benchmark used to verify this computer is healthy."}},
      {"vt_transcode", {"Transcoding video", "Transcoded a video", "Hardware H.264 / HEVC / ProRes transcode via VideoToolbox."}},
      {"nl_langdetect", {"Detecting language", "Detected the language", "Identifies which language a piece of text is written in, on-device."}},
      {"nl_ner", {"Finding names & places", "Extracted names & places", "Pulls out people, places, and organizations from text."}},
      {"nl_sentiment", {"Reading sentiment", "Scored sentiment", "Rates whether text feels positive, negative, or neutral, on-device."}},
      {"vision_segment", {"Separating foreground", "Segmented an image", "Creates a foreground mask that separates the subject from the background."}},
      {"audio_classify", {"Classifying audio", "Classified audio", "Labels the dominant sounds in audio."}},
      {"av_thumbnail", {"Making thumbnails", "Made video thumbnails", "Extracts still-frame thumbnails from a video with AVFoundation."}},
      {"vision_scene", {"Detecting scenes", "Detected scenes", "Finds scene changes in a video by classifying sampled frames."}},
      {"bge_rerank", {"Reranking results", "Reranked results", "Orders documents by how well they match a query, on-device."}},
      {"mlx_finetune", {"Fine-tuning a model", "Fine-tuned a model", "LoRA fine-tune using MLX on the GPU."}},
      {"sd_mlx", {"Generating an image (SD)", "Generated an image with SD", "Stable Diffusion via MLX + CoreML."}},
      {"vision_ocr", {"Extracting text", "Extracted text", "On-device text recognition with Tesseract."}},
      {"blender_metal", {"Rendering a scene", "Rendered a scene", "Blender Cycles render on the Metal backend."}},
      {"xcode_build", {"Building an app", "Built an app", "Remote Xcode build for iOS."}},
      {"speech_transcribe", {"Transcribing speech", "Transcribed speech", "On-device speech recognition with PocketSphinx."}},
      {"mlx_vlm", {"Answering a vision question", "Answered a vision query", "Visual Q&A and document understanding with a vision-language model."}},
      {"vision_similarity", {"Comparing images", "Compared images", "Finds near-duplicate and similar images."}},
      {"image_filter", {"Processing images", "Processed images", "Batch resize, color, watermark, and format conversion with Core Image."}},
      {"audio_normalize", {"Normalizing loudness", "Normalized audio", "Brings audio to a target LUFS loudness for podcast/broadcast delivery."}},
      {"webkit_test", {"Running browser tests", "Ran browser tests", "Automated Safari / WebKit test runs."}},
      {"notarize", {"Notarizing a build", "Notarized a build", "Notarization and code signing of iOS builds."}},
      {"coreml_convert", {"Converting a model", "Converted a model", "Converts PyTorch / ONNX / TF models to Core ML."}},
      {"vision_face", {"Detecting faces", "Detected faces", "Finds faces and facial landmarks in images, on-device."}},
      {"vision_detect", {"Detecting objects", "Detected objects", "Labels the objects in an image."}},
      {"vision_pose", {"Estimating poses", "Estimated poses", "Finds human body poses and joint positions in images."}},
      {"vision_barcode", {"Scanning barcodes", "Scanned barcodes", "Reads QR codes and barcodes from images, on-device."}},
      {"vision_aesthetics", {"Scoring image quality", "Scored image quality", "Rates photo aesthetics and finds the best crop."}},
      {"vision_bgremove", {"Removing backgrounds", "Removed a background", "Cuts the subject out of a photo."}},
      {"avspeech_tts", {"Synthesizing speech", "Synthesized speech", "Turns text into spoken audio with eSpeak NG's voices."}},
      {"vision_depth", {"Estimating depth", "Estimated relative depth", "Builds a relative depth map from a single photo. Not a distance measurement."}},
      {"neural_tts", {"Synthesizing neural speech", "Synthesized neural speech", "Turns text into natural spoken audio with Kokoro."}},
      {"apple_translate", {"Translating text", "Translated text", "Translates text between languages on-device with Apertium."}},
      {"whisper_subtitle", {"Generating subtitles", "Generated subtitles", "Creates timed SRT/VTT subtitles from spoken audio with Whisper on the GPU."}},
      {"accelerate_denoise", {"Cleaning up audio", "Cleaned up audio", "Reduces background noise in recordings with on-device DSP."}},
      {"videotoolbox_heic", {"Converting images", "Converted images", "Converts images to HEIC using your computer's media engines."}},
      {"coreml_upscale", {"Upscaling an image", "Upscaled an image", "Enlarges images 4× with a neural super-resolution model."}},
      {"xctest_runner", {"Running iOS tests", "Ran iOS tests", "Executes an XCTest suite."}},
      {"pyannote_diarize", {"Identifying speakers", "Identified speakers", "Labels who spoke when in a recording."}},
      {"vision_classify", {"Classifying an image", "Classified an image", "Labels an image against a taxonomy of scenes and objects."}},
      {"vision_animals", {"Recognizing animals", "Recognized animals", "Finds cats, dogs, and other animals in photos."}},
      {"vision_saliency", {"Finding focal points", "Found focal points", "Detects where the eye is drawn in an image."}},
      {"vision_hand_pose", {"Tracking hand poses", "Tracked hand poses", "Finds hands and finger joint positions in images."}},
      {"vision_animal_pose", {"Tracking animal poses", "Tracked animal poses", "Finds animal body joint positions in images."}},
      {"vision_docseg", {"Finding documents", "Found documents", "Locates document pages in photos for scanning workflows."}},
      {"vision_rectangles", {"Detecting rectangles", "Detected rectangles", "Finds rectangular shapes — cards, screens, pages — in images."}},
      {"vision_person_seg", {"Masking people", "Masked people", "Creates a mask of the people in a photo."}},
      {"vision_trajectory", {"Tracking motion paths", "Tracked motion paths", "Detects the paths of moving objects in video."}},
      {"vision_optical_flow", {"Measuring motion", "Measured motion", "Computes frame-to-frame motion fields in video."}},
      {"av_compose", {"Assembling video", "Assembled video", "Concatenates and trims clips with your computer's media engines."}},
      {"pdfkit_ops", {"Processing a PDF", "Processed a PDF", "Merges, splits, extracts, and watermarks PDF documents."}},
      {"createml_train", {"Training a model", "Trained a model", "Trains a small Core ML model from tabular data."}},
  };
  return kTable;
}

// Each id here also has a table entry, which the test requires, so a kind shown as disabled still
// has its texts. The set shares no id with the offered set, but no code checks that: when a kind
// goes live, remove it here as well as adding it there.
const std::set<std::string>& WorkloadLabels::notLive() {
  // Only membership counts. The set sorts its ids itself, so the order in which they are written
  // has no effect.
  static const std::set<std::string> kNotLive = {"neural_tts",    "vision_depth", "xcode_build",    "xctest_runner",
                                                 "webkit_test",   "notarize",     "coreml_convert", "blender_metal"};
  return kNotLive;
}

// The sole filter behind offeredTypes, which does not consult notLive. An id added here needs a
// table entry too, or it is dropped from that list without an error. The test spells out the full
// expected list, so it changes along with this set.
const std::set<std::string>& WorkloadLabels::offeredWorkloadIDs() {
  static const std::set<std::string> kOffered = {"kokoro_tts", "llama_embed", "mlx_bgremove",  "mlx_image_gen",
                                                 "mlx_llm",    "mlx_rerank",  "mlx_video",     "mlx_vlm",
                                                 "whisper_ane", "whisper_subtitle"};
  return kOffered;
}

// Gives the past-tense text, for work that is done: "mlx_llm" yields "Answered with a chat model".
// The present-tense title has no such lookup and is read through the table.
std::string WorkloadLabels::verb(const std::string& workloadId) {
  // The const table rules out operator[], which would insert a missing key, and at() would throw
  // for one; find lets an unknown id reach the fallback.
  auto it = table().find(workloadId);
  // An empty id takes the fallback as well, since no key is empty. Either branch produces a new
  // string that the caller owns.
  return it == table().end() ? "Finished a task" : it->second.verb;
}

// Works like verb but never fails for an id that is newer than this table: it answers with a
// sentence general enough for any kind of work.
std::string WorkloadLabels::description(const std::string& workloadId) {
  auto it = table().find(workloadId);
  // The iterator may be dereferenced only after the comparison with end(), so the test for a
  // missing id has to come first.
  return it == table().end() ? "A compute task this computer can run." : it->second.description;
}

// Intersects the table with the offered set and returns a fresh list on each call. Ten ids pass at
// present, from "kokoro_tts" to "whisper_subtitle".
std::vector<std::string> WorkloadLabels::offeredTypes() {
  std::vector<std::string> ids;
  // Walking the table instead of the offered set is what ensures that every returned id has texts
  // to show.
  for (const auto& [id, label] : table()) {
    // The test is on the id, not on its texts: "mlx_image" and "mlx_image_gen" carry identical
    // labels, yet only the second is in the set and gets through.
    if (offeredWorkloadIDs().count(id) != 0) ids.push_back(id);
  }
  // The map already yields its keys in ascending order, so this changes nothing today; it keeps
  // the promised order should the table move to an unordered container. The comparison is by
  // character, which puts "mlx_video" before "mlx_vlm" because i precedes l.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tolvane
