/*
 * Runs the chosen workload runners on small built-in or file inputs, prints a verdict for each and
 * answers an exit status. runCommand drives an io_context over `run`, which parses the arguments,
 * refuses bad combinations, reads the fixtures and then takes the runtimes one after another. For
 * each, runOne gets a runner from Services, builds an assignment around payloadFor, executes or
 * cancels it, tears it down and passes a finished result to checkResult. Services is the seam to
 * the real registry and signed manifest: installedServices fills it in, and an empty callback
 * means that facility is absent.
 */
#include "app/Runners/selftest_runners.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/Capability/terminal_outbox_storage.h"
#include "app/Models/served_catalog_store.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/selftest_runners_embedding_fixture.h"
#include "app/Runners/selftest_runners_fixtures.h"
#include "app/Runners/task_cancellation_registry.h"
#include "app/Runners/workload_lists.h"
#include "app/Runners/workload_runner.h"
#include "app/Runners/xpc_embedding_runner.h"
#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "app/Security/signed_manifest.h"
#include "app/task_assignment.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/exec/task_context.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/posix/uuid.h"

namespace tolvane::RunnerSelfTest {
namespace asio = boost::asio;

namespace {

using Set = std::set<std::string>;
// These families steer two things that must agree: which request payloadFor builds, and which
// fixture files readFixtures insists on. A runtime that is in no family is treated as one that
// takes an image.
const Set kTextRuntimes{"nl_langdetect", "nl_ner", "nl_sentiment"};
// llama_embed and mlx_rerank belong here so that no image is demanded for them, but payloadFor
// answers both by name before it reaches the family's generic request.
const Set kEmbedRuntimes{"coreml_embed", "llama_embed", "mlx_rerank"};
const Set kTtsRuntimes{"avspeech_tts", "neural_tts"};
const Set kTranslateRuntimes{"apple_translate"};
const Set kPromptRuntimes{"mlx_llm"};
const Set kSdRuntimes{"sd_mlx", "mlx_image"};
const Set kLoraRuntimes{"mlx_finetune"};
const Set kAudioRuntimes{"audio_classify",     "audio_normalize",  "accelerate_denoise", "speech_transcribe",
                         "whisper_ane",        "whisper_subtitle", "pyannote_diarize"};
const Set kVideoRuntimes{"av_thumbnail", "vision_scene", "vision_trajectory", "vision_optical_flow", "vt_transcode"};
const Set kComposeRuntimes{"av_compose"};
const Set kPdfRuntimes{"pdfkit_ops"};
const Set kTabularRuntimes{"createml_train"};
const Set kRerankRuntimes{"bge_rerank"};

// Used when --runtimes has no value. The list mixes families, so a run with it needs the image,
// subject, audio, video and PDF files on the command line; without them readFixtures stops before
// the first runtime.
const std::vector<std::string> kDefaultRuntimes{
    "vision_classify", "vision_animals",     "vision_saliency",   "vision_hand_pose",    "vision_animal_pose",
    "vision_docseg",   "vision_rectangles",  "vision_person_seg", "vision_detect",       "vision_face",
    "vision_pose",     "vision_barcode",     "vision_aesthetics", "vision_bgremove",     "vision_ocr",
    "vision_segment",  "vision_similarity",  "image_filter",      "videotoolbox_heic",   "nl_langdetect",
    "nl_ner",          "nl_sentiment",       "coreml_embed",      "avspeech_tts",        "audio_classify",
    "audio_normalize", "accelerate_denoise", "av_thumbnail",      "vision_scene",        "vision_trajectory",
    "vision_optical_flow", "vt_transcode",   "av_compose",        "pdfkit_ops",          "createml_train"};

// Files read as fixtures are bounded: a self-test input is small.
constexpr std::uintmax_t kMaxFixtureBytes = 256u << 20;
// 16 KiB, a much tighter bound than the one for fixtures, because the transcript is a reference of
// spoken words.
constexpr std::size_t kMaxTranscriptBytes = 16384;

bool in(const Set& set, const std::string& id) { return set.count(id) != 0; }

// An id that no family knows answers false and therefore needs --image. vision_bgremove also
// answers false here, so the image rule in readFixtures has to exclude it by name.
bool imageFree(const std::string& id) {
  for (const Set* family : {&kTextRuntimes, &kEmbedRuntimes, &kTtsRuntimes, &kTranslateRuntimes, &kPromptRuntimes,
                            &kSdRuntimes, &kLoraRuntimes, &kAudioRuntimes, &kVideoRuntimes, &kComposeRuntimes,
                            &kPdfRuntimes, &kTabularRuntimes, &kRerankRuntimes}) {
    if (in(*family, id)) return true;
  }
  return false;
}

// Looks at the first occurrence of the name and returns whatever argument follows it. A name that
// is absent or stands last gives nullopt, so the caller's default applies.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& name) {
  const auto at = std::find(arguments.begin(), arguments.end(), name);
  if (at == arguments.end() || std::next(at) == arguments.end()) return std::nullopt;
  return *std::next(at);
}

bool has(const std::vector<std::string>& arguments, const std::string& name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

// The size is checked before anything is read, so an oversized file costs no memory. Missing,
// oversized and unreadable files all give nullopt, while an empty file gives an empty string.
std::optional<std::string> readFileBounded(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxFixtureBytes) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return content;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length. For the bytes C3 A9, C3 shifted right by
    // 5 is 6, so the length is 2, and A9 masked with C0 is 80, a proper continuation. A stray
    // continuation byte gets length 0 and is refused.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Text made up of whitespace alone gives an empty string, which is how checkOptions spots a blank
// transcript.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::string b64(const std::string& bytes) {
  return json::base64Encode(std::string_view(bytes));
}

// The order of the tests matters: a real URL wins over local media, ids with a request of their
// own come before their family, and the image request at the end takes whatever is left. The
// fixture strings in `f` are already base64.
nlohmann::json payloadFor(const std::string& runtime, const Fixtures& f, const Options& o) {
  using nlohmann::json;
  // Must stay the same condition as `realInput` in assignmentJson, so that the URL in the payload
  // and the assignment's input_uri appear together.
  if (o.realUrl && (in(kAudioRuntimes, runtime) || in(kVideoRuntimes, runtime))) {
    json p{{"input_uri", *o.realUrl}};
    if (runtime == "audio_normalize") p["target_lufs"] = -16;
    if (runtime == "vision_scene" || runtime == "vision_optical_flow") p["interval_seconds"] = 1.0;
    if (runtime == "vt_transcode") p["codec"] = "h264";
    if (runtime == "av_thumbnail") p["count"] = 3;
    return p;
  }
  if (in(kTextRuntimes, runtime)) {
    return json{{"text", "The quick brown fox jumps over the lazy dog. Tolvane runs on-device workloads. I love this product!"}};
  }
  if (runtime == "llama_embed") return json{{"input", RunnerSelfTestFixtures::embeddingInput()}, {"model", "minilm-l6-v2"}};
  if (runtime == "mlx_rerank") return RunnerSelfTestFixtures::rerankPayload();
  if (in(kEmbedRuntimes, runtime)) return json{{"input", {"neural engine", "apple silicon"}}};
  if (in(kTtsRuntimes, runtime)) return json{{"text", "Tolvane self test."}};
  if (in(kTranslateRuntimes, runtime)) return json{{"texts", {"Good morning"}}, {"target_lang", o.translateTarget}};
  if (in(kPromptRuntimes, runtime)) {
    json p{{"messages", json::array({json{{"role", "user"}, {"content", "Reply with the single word: ready"}}})},
           {"model", modelFor(runtime, o)},
           {"max_tokens", 32},
           {"top_p", 0.8}};
    // The fallback probe asks for a non-zero temperature, yet top_k 1 leaves a single candidate
    // token, so the one-word answer stays predictable. checkResult then demands the
    // `mlx_llm:xpc_no_network` engine for this request.
    if (o.probeNerrinFallback) {
      p["temperature"] = 0.25;
      p["top_k"] = 1;
    } else {
      p["temperature"] = 0;
      p["top_k"] = 20;
    }
    return p;
  }
  if (in(kSdRuntimes, runtime)) {
    return json{{"prompt", "a red bicycle leaning against a brick wall"}, {"model", "sd-turbo"}, {"steps", 2}, {"seed", 42}};
  }
  if (in(kLoraRuntimes, runtime)) {
    json examples = json::array();
    // Gives six tiny examples, from 2+2 with answer 4 up to 7+7 with answer 14; with four
    // iterations in batches of two the training stays short.
    for (int n = 2; n <= 7; ++n) {
      examples.push_back("Q: What is " + std::to_string(n) + "+" + std::to_string(n) + "?\nA: " + std::to_string(2 * n));
    }
    return json{{"examples", examples}, {"iterations", 4}, {"batch_size", 2}};
  }
  if (in(kAudioRuntimes, runtime)) {
    json p;
    // whisper_ane takes its audio under a different key from the rest of the family.
    p[runtime == "whisper_ane" ? "input_b64" : "audio_b64"] = f.audio;
    if (runtime == "audio_normalize") p["target_lufs"] = -16;
    if (runtime == "whisper_subtitle") p["target_language"] = "en";
    return p;
  }
  if (in(kComposeRuntimes, runtime)) {
    // The same clip is sent twice, so joining needs just one video file.
    return json{{"clips", json::array({json{{"video_b64", f.video}}, json{{"video_b64", f.video}}})}, {"op", "concat"}};
  }
  if (in(kVideoRuntimes, runtime)) {
    json p;
    if (runtime == "vt_transcode") {
      p["input_b64"] = f.video;
      p["output_format"] = "hevc";
    } else {
      p["video_b64"] = f.video;
    }
    if (runtime == "av_thumbnail") p["count"] = 3;
    if (runtime == "vision_scene" || runtime == "vision_optical_flow") p["interval_seconds"] = 1.0;
    return p;
  }
  if (in(kPdfRuntimes, runtime)) return json{{"pdf_b64", f.pdf}, {"op", "extract_text"}};
  if (in(kTabularRuntimes, runtime)) {
    return json{{"csv_text", RunnerSelfTestFixtures::syntheticCSV()}, {"target", "label"}, {"task", "classify"}};
  }
  if (in(kRerankRuntimes, runtime)) {
    return json{{"query", "What is the capital of France?"},
                {"documents", {"Paris is the capital of France.", "Berlin is the capital of Germany.", "Tokyo is the capital of Japan."}},
                {"top_n", 1}};
  }
  // A PDF given with --pdf takes precedence for vision_ocr. ocrPdf is empty when none was given or
  // it could not be read.
  if (runtime == "vision_ocr" && !f.ocrPdf.empty()) return json{{"input_b64", f.ocrPdf}, {"filename", "input.pdf"}};
  if (runtime == "vision_ocr" || runtime == "vision_bgremove") return json{{"input_b64", f.subject}, {"filename", "subject.png"}};
  if (runtime == "mlx_vlm") {
    // Cached OCR sends a fixed recognition prompt and allows 4096 tokens, since a page of text is
    // far longer than the one-sentence description that 96 tokens cover.
    return json{{"images_b64", {f.image}},
                {"prompt", o.cachedOcr ? "Text Recognition:" : "Describe this image in one sentence and transcribe any text."},
                {"model", modelFor(runtime, o)},
                {"temperature", 0},
                {"max_tokens", o.cachedOcr ? 4096 : 96}};
  }
  return json{{"images_b64", {f.image}}};
}

constexpr const char* kProbeFailure = "cancellation probe did not stop a started runner with CancellationError";

// Starts the runner, waits for its worker-start signal (a progress fraction in
// [0.18, 1)), lets it work 2 s, then cancels both the task and the runner
// through a cancellation registry. Passes only when the runner then ends with
// a cancellation error.
asio::awaitable<void> probeCancellation(std::shared_ptr<WorkloadRunner> runner, TaskAssignment task, exec::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  // The cancel goes through a registry rather than straight to the runner, so the probe also
  // exercises the path from a registered action to the runner's `cancel`.
  TaskCancellationRegistry registry(executor);
  // Named locals: temporaries passed to a coroutine inside co_await are not safe with every compiler.
  TaskCancellationRegistry::Action cancelAction = [runner, id = task.id]() -> asio::awaitable<void> {
    std::string taskId = id;
    co_await runner->cancel(std::move(taskId));
  };
  std::string taskId = task.id;
  const Uuid token = co_await registry.registerCancel(taskId, std::move(cancelAction));

  // State shared by this coroutine, the progress callback and the completion handler. It lives
  // behind a shared_ptr because a posted progress report may still be queued after the probe has
  // returned.
  struct Probe {
    explicit Probe(asio::any_io_executor executor) : wake(executor), done(executor) {
      // A timer that never expires serves as an event: cancelling it wakes whoever waits on it.
      // The flags carry the actual news, since a cancel with nobody waiting leaves no trace.
      wake.expires_at(asio::steady_timer::time_point::max());
      done.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    asio::steady_timer done;
    bool signalled = false;
    bool finished = false;
    std::exception_ptr outcome;
  };
  auto probe = std::make_shared<Probe>(executor);
  exec::CancelToken runnerToken;
  // Progress may be reported from any thread: hand it to this executor.
  WorkloadRunner::Progress progress = [probe, executor](double fraction, const std::optional<std::string>&) {
    // Reports below 0.18 come before the worker has started, and 1.0 means the work is over;
    // cancelling at either point would not test a started runner. A report of 0.5 qualifies.
    if (fraction >= 0.18 && fraction < 1.0) {
      asio::post(executor, [probe] {
        probe->signalled = true;
        probe->wake.cancel();
      });
    }
  };
  auto execution = WorkloadRunnerExecution::executePrepared(*runner, task, progress, clock, runnerToken);
  // The run is spawned so that this coroutine stays free to cancel it. The later wait for
  // `finished` keeps this frame, with the task and token the run was given, in place until the run
  // has ended.
  asio::co_spawn(executor, std::move(execution),
                 [probe](std::exception_ptr thrown, RunnerResult) {
                   probe->outcome = thrown;
                   probe->finished = true;
                   // Both timers are cancelled, since the run may end while the probe still waits
                   // for the start signal or later, while it waits for the end.
                   probe->wake.cancel();
                   probe->done.cancel();
                 });

  bool verdict = false;
  // The flags are tested before each wait, so a signal that came earlier is not missed. as_tuple
  // turns the timer's cancellation into a returned error code; without it each wake-up would
  // throw.
  while (!probe->signalled && !probe->finished) {
    co_await probe->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A runner that ends before it signals a start leaves `verdict` false, so the probe fails even
  // if that runner ended with a cancellation error.
  if (probe->signalled && !probe->finished) {
    const exec::MonotonicTime until = clock.monotonicNow() + std::chrono::seconds(2);
    exec::CancelToken neverCancelled;
    const auto slept = co_await clock.sleepUntil(until, neverCancelled);
    // Cancels after the full two seconds only. If the sleep ends any other way, nothing is
    // cancelled, the run is left to finish by itself and the probe fails.
    if (slept == exec::SleepResult::elapsed) {
      // The task's token goes first, then the registered action, which calls the runner's own
      // `cancel`.
      runnerToken.cancel();
      std::string cancelId = task.id;
      co_await registry.cancel(std::move(cancelId));
      verdict = true;
    }
  }
  while (!probe->finished) co_await probe->done.async_wait(asio::as_tuple(asio::use_awaitable));
  // Removal passes the token from registerCancel along with the task id, which ties it to this
  // probe's registration.
  std::optional<Uuid> registered = token;
  std::string removeId = task.id;
  co_await registry.remove(std::move(removeId), registered);

  // A run that returned normally has no exception and counts as not cancelled. Two forms are
  // accepted, the general CancellationError and a RunnerError of kind `cancelled`; anything else
  // fails the probe.
  bool cancelled = false;
  if (probe->outcome) {
    try {
      std::rethrow_exception(probe->outcome);
    } catch (const exec::CancellationError&) {
      cancelled = true;
    } catch (const RunnerError& error) {
      cancelled = error.kind() == RunnerError::Kind::cancelled;
    } catch (...) {
    }
  }
  // Both halves are needed: the probe must have sent its cancel after a real start, and the runner
  // must have ended because of a cancellation.
  if (!verdict || !cancelled) throw RunnerError::executionFailed(kProbeFailure);
}

// Formats each meter with two decimals, so tokens_in 12 and tokens_out 3.456 become
// `tokens_in=12.00,tokens_out=3.46`. The sort compares whole entries, which can differ from the
// map's order when one key is the beginning of another.
std::string meteringText(const std::map<std::string, double>& metering) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : metering) {
    char number[64];
    std::snprintf(number, sizeof number, "%.2f", value);
    entries.push_back(key + "=" + number);
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ",") + entry;
  return out;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& a) {
  Options o;
  o.terminalDeliveryStorage = has(a, "--terminal-delivery-storage");
  if (const auto list = valueAfter(a, "--runtimes")) {
    std::stringstream pieces(*list);
    // Empty pieces are dropped, so `nl_ner,,av_compose` gives two runtimes. Spaces are kept as
    // part of an id, and repeated ids run repeatedly.
    for (std::string piece; std::getline(pieces, piece, ',');) {
      if (!piece.empty()) o.runtimes.push_back(piece);
    }
  } else {
    o.runtimes = kDefaultRuntimes;
  }
  o.model = valueAfter(a, "--model");
  o.realUrl = valueAfter(a, "--real-url");
  o.translateTarget = valueAfter(a, "--translate-target").value_or("es");
  o.image = valueAfter(a, "--image");
  o.subject = valueAfter(a, "--subject");
  o.audio = valueAfter(a, "--audio");
  o.video = valueAfter(a, "--video");
  o.pdf = valueAfter(a, "--pdf");
  o.expectedTranscript = valueAfter(a, "--expected-transcript");
  o.cancelProbe = has(a, "--cancel-probe");
  o.expectNerrinPilot = has(a, "--expect-nerrin-pilot");
  o.probeNerrinFallback = has(a, "--probe-nerrin-fallback");
  o.cachedOcr = has(a, "--cached-ocr");
  o.expectNerrinOcr = has(a, "--expect-nerrin-ocr");
  o.cachedVision = has(a, "--cached-vision");
  return o;
}

// The rules are tried in order and the first one broken decides the line and the exit status.
// Nothing has been run at this point, and the transcript is the one file opened here.
std::optional<Refusal> checkOptions(const Options& o) {
  const auto onlyRuntime = [&](const char* id) { return o.runtimes.size() == 1 && o.runtimes.front() == id; };
  const auto listHas = [&](const char* id) { return std::find(o.runtimes.begin(), o.runtimes.end(), id) != o.runtimes.end(); };
  if (o.expectedTranscript) {
    bool ok = onlyRuntime("whisper_ane");
    if (ok) {
      const auto text = readFileBounded(*o.expectedTranscript);
      // The file is read again in checkResult; this early look refuses an unusable reference
      // before a model run is spent on it.
      ok = text && text->size() <= kMaxTranscriptBytes && isValidUtf8(*text) && !trimmed(*text).empty();
    }
    if (!ok) {
      return Refusal{"selftest: --expected-transcript requires explicit --runtimes whisper_ane and a bounded nonempty UTF-8 reference", 2};
    }
  }
  if (o.expectNerrinPilot || o.probeNerrinFallback) {
    // The two expectations contradict each other, so only one may be given. A missing --model
    // compares unequal to both names and is refused as well.
    const bool ok = !(o.expectNerrinPilot && o.probeNerrinFallback) && onlyRuntime("mlx_llm") &&
                    (o.model == "qwen3-4b" || o.model == "qwen3.5-4b");
    if (!ok) return Refusal{"selftest: Nerrin pilot checks require mlx_llm, qwen3-4b or qwen3.5-4b, and one engine expectation", 2};
  }
  // Applies to an explicit --model only, as modelFor's default for this runtime is already the one
  // the fixture was made for. The rerank rule below works the same way.
  if (o.model && listHas("llama_embed") && *o.model != "minilm-l6-v2") {
    return Refusal{"selftest: llama_embed currently has a public fixture only for minilm-l6-v2", 2};
  }
  if (o.model && listHas("mlx_rerank") && *o.model != "qwen3-reranker-0.6b") {
    return Refusal{"selftest: mlx_rerank currently has a public fixture only for qwen3-reranker-0.6b", 2};
  }
  if (o.cachedOcr || o.expectNerrinOcr || o.cachedVision) {
    // --expect-nerrin-ocr is refused without --cached-ocr. The image is not checked here: mlx_vlm
    // counts as an image runtime, so readFixtures asks for it.
    const bool ok = o.cachedOcr && !o.cachedVision && o.model == "glm-ocr" && onlyRuntime("mlx_vlm") && !o.realUrl;
    if (!ok) return Refusal{"selftest: cached image checks require --runtimes mlx_vlm, an eligible --model and a local --image", 2};
  }
  // cachedOcr can be accepted by itself because the rule above has already tied it to mlx_vlm as
  // the single runtime.
  if (o.cancelProbe && !onlyRuntime("mlx_llm") && !o.cachedOcr) {
    return Refusal{"selftest: --cancel-probe requires --runtimes mlx_llm or cached GLM-OCR", 1};
  }
  return std::nullopt;
}

// An explicit --model applies to every runtime in the list. The payload, the requirements and the
// result checks all ask here, so the model requested and the model expected cannot drift apart.
std::string modelFor(const std::string& runtime, const Options& o) {
  if (o.model) return *o.model;
  if (runtime == "llama_embed") return "minilm-l6-v2";
  if (runtime == "mlx_rerank") return "qwen3-reranker-0.6b";
  return "qwen3-4b";
}

std::string assignmentJson(const std::string& runtime, const Fixtures& fixtures, const Options& options,
                           double nowMilliseconds) {
  using nlohmann::json;
  const json payload = payloadFor(runtime, fixtures, options);
  // mlx_llm takes its request at the top level of the inline input; the other runtimes get theirs
  // wrapped under `payload`.
  const json input = runtime == "mlx_llm" ? payload : json{{"payload", payload}};
  json requirements{{"runtime", runtime}};
  if (runtime == "llama_embed" || runtime == "mlx_rerank") requirements["model_id"] = modelFor(runtime, options);
  const bool realInput = options.realUrl && (in(kAudioRuntimes, runtime) || in(kVideoRuntimes, runtime));
  // The random suffix of eight characters keeps repeated runs of one runtime apart, which matters
  // because cancellation is keyed by task id.
  const json assignment{{"id", "selftest-" + runtime + "-" + Uuid::random().uppercase().substr(0, 8)},
                        {"type", runtime},
                        {"requirements", requirements},
                        {"priority", "batch"},
                        {"input_uri", realInput ? json(*options.realUrl) : json(nullptr)},
                        {"inline_input_json", input.dump()},
                        {"result_put_url", nullptr},
                        {"result_put_prefix_url", nullptr},
                        {"lease_expires_at", nowMilliseconds + 300000.0},
                        {"attempt", 1}};
  return assignment.dump();
}

// Convenience form that supplies runners and leaves the other services empty. Without
// knownWorkload a missing runner is reported as a failure rather than as unavailable, and cached
// OCR stops at the catalogue step.
asio::awaitable<int> run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err, RunnerSource runners,
                         std::shared_ptr<exec::Clock> clock) {
  Services services;
  services.runners = std::move(runners);
  const int status = co_await run(std::move(arguments), out, err, std::move(services), std::move(clock));
  co_return status;
}

namespace {

// Reads the fixture files the selected runtimes need (the image first; in
// cached OCR mode the served catalogue is brought up to date before the
// others). An exit status when the check cannot go on.
asio::awaitable<std::optional<int>> readFixtures(const Options& options, const Services& services, std::ostream& out,
                                                 std::ostream& err, Fixtures& fixtures) {
  const auto needs = [&](const std::function<bool(const std::string&)>& rule) {
    return std::any_of(options.runtimes.begin(), options.runtimes.end(), rule);
  };
  // One row of the fixture table: the option holding the path, the string to fill and the rule
  // saying which runtimes need it. The pointers refer to the caller's Options and Fixtures, which
  // outlive the table.
  struct Need {
    const char* name;
    const std::optional<std::string>* path;
    std::string* into;
    std::function<bool(const std::string&)> rule;
  };
  // The image must stay the first row, since the loop below refreshes the catalogue when it
  // reaches index 1.
  const std::vector<Need> needed{
      {"--image", &options.image, &fixtures.image, [](const std::string& id) { return !imageFree(id) && id != "vision_bgremove"; }},
      {"--subject", &options.subject, &fixtures.subject, [](const std::string& id) { return id == "vision_bgremove"; }},
      {"--audio", &options.audio, &fixtures.audio, [](const std::string& id) { return in(kAudioRuntimes, id); }},
      {"--video", &options.video, &fixtures.video,
       [](const std::string& id) { return in(kVideoRuntimes, id) || in(kComposeRuntimes, id); }},
      {"--pdf", &options.pdf, &fixtures.pdf, [](const std::string& id) { return in(kPdfRuntimes, id); }},
  };
  for (std::size_t index = 0; index < needed.size(); ++index) {
    // By now the image has been read, so a missing file is reported as status 2 before the
    // manifest is asked for anything.
    if (index == 1 && options.cachedOcr) {
      // Starts as a failure text that stands when there is no refresh service. An answer of
      // nullopt from the service means the catalogue is up to date.
      std::optional<std::string> unavailable = "signed model manifest is unavailable (unknown)";
      if (services.refreshServedCatalog) {
        std::optional<std::string> answer = co_await services.refreshServedCatalog();
        unavailable = std::move(answer);
      }
      if (unavailable) {
        out << "selftest mlx_vlm: FAIL " << *unavailable << std::endl;
        co_return 1;
      }
    }
    const Need& need = needed[index];
    // A file that no selected runtime needs is not opened, even if its path was given.
    if (!needs(need.rule)) continue;
    // An option left out and a file that cannot be read end the same way, with a message on `err`
    // and status 2.
    const auto content = *need.path ? readFileBounded(**need.path) : std::nullopt;
    if (!content) {
      err << "selftest: " << need.name << " <path> is required for the selected runtimes and must exist\n" << std::flush;
      co_return 2;
    }
    *need.into = b64(*content);
  }
  // For vision_ocr the PDF is optional: failing to read it is no error here and just leaves ocrPdf
  // empty. pdfkit_ops has already had its own mandatory read in the table above.
  if (options.pdf && needs([](const std::string& id) { return id == "vision_ocr"; })) {
    if (const auto content = readFileBounded(*options.pdf)) fixtures.ocrPdf = b64(*content);
  }
  co_return std::nullopt;
}

// What a runtime's inline result must show: the failure text, or the detail
// of its PASS line. Lines a check prints on its way go to `out` in order.
struct ResultCheck {
  // When set, the runtime failed and `detail` is not used.
  std::optional<std::string> failure;
  std::string detail;
};

// Metering comes first and applies to all runtimes, then the fixture checks of particular
// runtimes, then the wording of the PASS line. The first failure ends the check.
ResultCheck checkResult(const std::string& runtime, const Options& options, const RunnerResult& result,
                        const nlohmann::json& parsed, std::ostream& out) {
  const auto metering = result.metering.value_or(std::map<std::string, double>{});
  double total = 0;
  for (const auto& [key, value] : metering) total += value;
  // Written as a negated comparison so that a NaN total fails too. Metering of `pairs` at 0 is
  // reported with keys ["pairs"], and absent metering with keys [].
  if (!(total > 0)) {
    std::string keys = "[";
    for (const auto& [key, value] : metering) keys += (keys.size() > 1 ? ", \"" : "\"") + key + "\"";
    keys += "]";
    return {"metering missing/zero (bills $0) \xE2\x80\x94 keys " + keys, {}};
  }
  // Gives nullopt for a meter that is not there, so the fixture checks can tell missing from zero.
  const auto meter = [&](const char* key) -> std::optional<double> {
    const auto found = metering.find(key);
    return found == metering.end() ? std::nullopt : std::optional<double>(found->second);
  };
  // The engine name expected inside the answer's JSON. The name expected in the result's
  // engineUsed has another form and is compared separately further down.
  const std::string engine = options.expectNerrinPilot ? "nerrin:xpc_no_network" : "mlx:xpc_no_network";
  if (runtime == "mlx_llm") {
    if (const auto failure = RunnerSelfTestFixtures::readyAnswerFailure(parsed, modelFor(runtime, options), engine))
      return {"built-in ready-answer fixture: " + *failure, {}};
  }
  if (runtime == "mlx_rerank") {
    if (const auto failure = RunnerSelfTestFixtures::rerankFailure(parsed, result.engineUsed, meter("pairs"), meter("tokens_in")))
      return {"public rerank fixture: " + *failure, {}};
  }
  if (runtime == "llama_embed") {
    if (const auto failure = EmbeddingSelfTestFixture::failure(parsed, result.engineUsed, meter("texts"), meter("tokens_in")))
      return {"public embedding fixture: " + *failure, {}};
  }
  if (options.expectedTranscript) {
    const auto reference = readFileBounded(*options.expectedTranscript);
    if (!reference || !RunnerSelfTestFixtures::isExpectedTranscript(parsed, *reference))
      return {"public speech fixture transcript differs from expected words", {}};
    out << "selftest " << runtime << ": public speech fixture words match" << std::endl;
  }
  std::string detail;
  if (runtime == "mlx_llm") {
    if (options.expectNerrinPilot || options.probeNerrinFallback) {
      const std::string evidence = options.expectNerrinPilot ? "mlx_llm:nerrin_xpc_no_network" : "mlx_llm:xpc_no_network";
      if (result.engineUsed != evidence) return {"completion engine evidence mismatch", {}};
    }
    // Fixed text, as readyAnswerFailure has already found nothing wrong with the answer for this
    // engine.
    detail = "answer=ready finish=stop engine=" + engine;
  } else {
    detail = RunnerSelfTestFixtures::summarize(parsed);
  }
  if (options.cachedOcr) {
    if (!RunnerSelfTestFixtures::isCachedVisionResult(parsed, modelFor(runtime, options), result.engineUsed,
                                                      result.metering, options.expectNerrinOcr))
      return {"result lacked the requested model, image, answer or metered tokens", {}};
    // Dereferencing is sound here because runOne calls this function only once the inline JSON has
    // parsed to an object, so the text is present.
    out << "selftest-ocr-result: " << *result.inlineResultJSON << std::endl;
  }
  return {std::nullopt, std::move(detail)};
}

// `unavailable` takes the runtime out of the total instead of counting as a failure.
enum class Verdict { passed, failed, unavailable };

// One runtime: its runner prepared, run (or its cancellation probed) and
// torn down, and its result checked; prints the runtime's lines.
asio::awaitable<Verdict> runOne(const std::string& runtime, const Options& options, const Fixtures& fixtures,
                                const Services& services, exec::Clock& clock, std::ostream& out) {
  const auto fail = [&](const std::string& text) {
    out << "selftest " << runtime << ": FAIL " << text << std::endl;
    return Verdict::failed;
  };
  // Cached OCR runs on a runner of its own that never downloads.
  const RunnerSource& source = options.cachedOcr ? services.cachedVisionRunner : services.runners;
  std::shared_ptr<WorkloadRunner> runner;
  // An empty source leaves the runner null, just like a source that does not know the runtime, and
  // both are sorted out below.
  if (source) {
    runner = co_await source(runtime);
  }
  if (!runner) {
    // A workload the build knows by name but has no runner for is merely unavailable; an unknown
    // id, such as a typing mistake, is a failure.
    if (services.knownWorkload && services.knownWorkload(runtime)) {
      out << "selftest " << runtime << ": NOT AVAILABLE in this build" << std::endl;
      co_return Verdict::unavailable;
    }
    co_return fail("no runner registered");
  }
  std::optional<std::string> error;
  std::optional<RunnerResult> result;
  bool cancelProbePassed = false;
  // The clock starts before the assignment is built and is read again after teardown, so the
  // printed milliseconds cover prepare, execution and teardown together.
  const auto started = clock.monotonicNow();
  try {
    const auto nowMs = std::chrono::duration<double, std::milli>(clock.wallNow().time_since_epoch()).count();
    const TaskAssignment task = TaskAssignment::fromJson(json::parse(assignmentJson(runtime, fixtures, options, nowMs)));
    co_await runner->prepare(task);
    if (options.cancelProbe) {
      co_await probeCancellation(runner, task, clock);
      cancelProbePassed = true;
    } else {
      // Progress is ignored and the token is a new one that nothing here cancels, so the run ends
      // by itself.
      result = co_await WorkloadRunnerExecution::executePrepared(
          *runner, task, [](double, const std::optional<std::string>&) {}, clock, exec::CancelToken());
    }
  } catch (const std::exception& thrown) {
    // The message is kept rather than reported at once, because teardown must come first and
    // co_await is not allowed inside a catch block.
    error = thrown.what();
  }
  try {
    co_await runner->teardown();
  } catch (const std::exception&) {
    // A teardown failure does not change the verdict.
  }
  if (error) co_return fail(*error);
  if (cancelProbePassed) {
    out << "selftest " << runtime << ": PASS assignment cancellation after worker-start signal" << std::endl;
    co_return Verdict::passed;
  }
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - started).count();

  nlohmann::json parsed;
  std::optional<std::string> parseError;
  try {
    // A result without inline JSON becomes a JSON null. That is no parse error, and the object
    // test below turns it into a failure.
    parsed = result->inlineResultJSON ? nlohmann::json::parse(*result->inlineResultJSON) : nlohmann::json();
  } catch (const std::exception& thrown) {
    parseError = thrown.what();
  }
  if (parseError) {
    // Text that is not JSON at all is an execution error: one more teardown, then its line.
    try {
      co_await runner->teardown();
    } catch (const std::exception&) {
    }
    co_return fail(*parseError);
  }
  if (!parsed.is_object()) co_return fail("result is not inline JSON");
  const ResultCheck check = checkResult(runtime, options, *result, parsed, out);
  if (check.failure) co_return fail(*check.failure);
  out << "selftest " << runtime << ": PASS " << elapsedMs << "ms metering["
      << meteringText(result->metering.value_or(std::map<std::string, double>{})) << "] " << check.detail << std::endl;
  co_return Verdict::passed;
}

}  // namespace

// Exit statuses: 0 when nothing failed, the refusal's own status for bad options, 1 or 2 when the
// fixtures stop the run, and otherwise the number of failures.
asio::awaitable<int> run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err, Services services,
                         std::shared_ptr<exec::Clock> clock) {
  const Options options = parseOptions(arguments);
  if (options.terminalDeliveryStorage) {
    // The storage check prints its own verdict; nothing else runs.
    if (services.terminalDeliveryStorage) co_return services.terminalDeliveryStorage();
    out << "terminal-storage: fail" << std::endl;
    co_return 1;
  }
  if (const auto refusal = checkOptions(options)) {
    out << refusal->line << std::endl;
    co_return refusal->exitStatus;
  }
  Fixtures fixtures;
  if (const std::optional<int> stop = co_await readFixtures(options, services, out, err, fixtures)) co_return *stop;

  long long failures = 0;
  std::vector<std::string> unavailable;
  // Runtimes go one at a time, each torn down before the next begins. A failure does not stop the
  // ones that follow.
  for (const auto& runtime : options.runtimes) {
    const Verdict verdict = co_await runOne(runtime, options, fixtures, services, *clock, out);
    if (verdict == Verdict::failed) ++failures;
    if (verdict == Verdict::unavailable) unavailable.push_back(runtime);
  }
  // Of 35 runtimes with 3 unavailable and 2 failed, the total is 32, the line reads 30/32 passed
  // and the exit status is 2.
  const auto total = static_cast<long long>(options.runtimes.size() - unavailable.size());
  out << "selftest: " << (total - failures) << "/" << total << " passed";
  if (!unavailable.empty()) {
    out << "; not available in this build: ";
    for (std::size_t i = 0; i < unavailable.size(); ++i) out << (i ? ", " : "") << unavailable[i];
  }
  out << std::endl;
  // The count stays in the summary line; the status never wraps to 0.
  co_return failures == 0 ? 0 : static_cast<int>(std::min<long long>(failures, 125));
}

// The returned callbacks hold the registry, manifest and clock through shared pointers, so they
// work after this function returns. The executor's context must outlive them.
Services installedServices(asio::any_io_executor executor, std::shared_ptr<exec::Clock> clock) {
  // One signed model manifest for the pass, the gate the provider's registry
  // has: the model runners' authorisation and the cached OCR check's served
  // catalogue.
  SignedManifest::Config config;
  config.executor = executor;
  config.apiBase = "https://" + ControlPlaneEnvironment::apiHost();
  config.clock = clock;
  auto manifest = std::make_shared<SignedManifest>(std::move(config));
  // One connector for every runner of the pass: one activator, one service socket.
  const ComputeServiceConnector connect = defaultComputeServiceConnector();
  auto registry =
      std::make_shared<RunnerRegistry>(executor, clock, RunnerRegistry::builtInRunners(connect, manifest));
  Services services;
  // A null runner means unavailable or unknown; runOne tells the two apart through knownWorkload.
  // Both early returns concern ids that the registry might otherwise answer with a runner unable
  // to do the work.
  services.runners = [registry](std::string id) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
    // The provider advertises the word embedding only where its vectors are installed; without
    // them the runner has nothing to run, so the check lists it as unavailable, not failed.
    if (id == XPCEmbeddingRunner::kWorkloadID && !RunnerRegistry::englishWordEmbeddingInstalled()) co_return nullptr;
    // Nor does a workload this build never serves (its methods answer that they are unsupported).
    if (WorkloadLists::servable().count(id) == 0) co_return nullptr;
    co_return co_await registry->runner(std::move(id));
  };
  // Uses the same connector and manifest as the registry and differs in accepting verified cached
  // models only, so a missing model is not fetched during the check.
  SignedModelRunnerEnvironment cached;
  cached.connect = connect;
  cached.manifest = manifest;
  cached.verifiedCacheOnly = true;
  services.cachedVisionRunner = [executor, cached](std::string id) -> asio::awaitable<std::shared_ptr<WorkloadRunner>> {
    if (id != XPCMLXVLMRunner::kWorkloadID) co_return nullptr;
    co_return std::make_shared<XPCMLXVLMRunner>(executor, cached);
  };
  // Gets a verified manifest document and applies its payload to the process-wide catalogue store.
  // On failure the manifest's own message goes back to readFixtures, which prints it and stops the
  // run.
  services.refreshServedCatalog = [manifest, clock]() -> asio::awaitable<std::optional<std::string>> {
    exec::TaskContext task(clock);
    const SignedManifest::Document document = co_await manifest->verifiedDocument(task, std::chrono::seconds(120),
                                                                                  std::chrono::seconds(10), false);
    if (!document) co_return manifest->unavailableMessage();
    ServedCatalogStore::shared().apply(document->payload);
    co_return std::nullopt;
  };
  services.terminalDeliveryStorage = [clock] { return TerminalOutboxStorage::runSelfTest(KeychainStore(), clock); };
  // Looks in the engine class table rather than the list of servable workloads, so a workload this
  // build does not serve still counts as known.
  services.knownWorkload = [](const std::string& id) { return RunnerRegistry::engineClassTable().count(id) != 0; };
  return services;
}

int runCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
               std::shared_ptr<exec::Clock> clock) {
  asio::io_context context;
  Services services = installedServices(context.get_executor(), clock);
  // Stays 1 unless the coroutine finishes and hands over its own status, so a run that never
  // completes is not taken for success.
  int status = 1;
  // The handler writes to locals by reference, which holds because context.run() below blocks this
  // thread until the work is done.
  asio::co_spawn(context, run(arguments, out, err, std::move(services), clock), [&](std::exception_ptr thrown, int result) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& error) {
        err << "selftest: " << error.what() << "\n";
      }
      status = 1;
    } else {
      status = result;
    }
  });
  context.run();
  return status;
}

}  // namespace tolvane::RunnerSelfTest
