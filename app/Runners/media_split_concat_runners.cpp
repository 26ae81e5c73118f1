/*
 * Cuts one downloaded source into chunks that are uploaded one by one, or joins downloaded
 * segments into one uploaded MP4. Both executions take a copy of the assignment, check its fields,
 * download, await the FFmpeg work on a shared one-thread pool and then upload. plan() settles the
 * chunk ranges and segments() the joining order before any output is written. A local Cleanup
 * object in each coroutine deletes downloads and the working folder on success and on failure
 * alike. Media errors are rethrown as RunnerError; other exceptions from those steps pass on
 * unchanged.
 */
#include "app/Runners/media_split_concat_runners.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/Networking/artifact_upload.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/clock.h"
#include "platform/exec/on_pool.h"
#include "platform/exec/task_context.h"
#include "platform/json/strict_json.h"
#include "platform/media/media_assembly.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// One thread for the app's media work: a split or a join at a time, off the
// runners' strands.
asio::thread_pool& mediaPool() {
  // Allocated once and not deleted, so no pool destructor runs at process exit. With a single
  // thread, work from different tasks queues here.
  static auto* const pool = new asio::thread_pool(1);
  return *pool;
}

// `work` run on the media thread; its result or its exception comes back.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> onMediaPool(Work work) {
  // Work may hold references to the caller's locals: the caller awaits the result, so its frame
  // stays in place while the work runs.
  return exec::onPool(mediaPool().get_executor(), std::move(work));
}

// The app reads media of any length a job may bring: 2 GiB, a day.
media::MediaLimits appLimits() {
  media::MediaLimits limits;
  // This is 2^31 bytes; the other limits keep their MediaLimits defaults.
  limits.maximumFileBytes = 2'147'483'648;
  return limits;
}

// The shortest decimal text of a number, with ".0" on whole ones.
std::string decimal(double value) {
  // Handled first so that the ".0" below is not added to "nan" or "inf".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  std::string out(text, end);
  // A whole number such as 0 comes out as "0" and becomes "0.0"; text with an exponent, such as
  // "1e+30", is left as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Loads the whole file because the upload takes its bytes as one string. A file that cannot be
// opened throws std::system_error, not RunnerError.
std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "media file");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a file or a folder, and a missing path is no error. Failures go into the ignored error
// code, which lets the Cleanup destructors call this while another exception is under way.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A private working folder inside the task's scratch directory (never a
// guessable name in the shared temporary folder).
fs::path workingFolder(const std::string& taskID, const std::string& prefix) {
  // The name depends on the prefix and the task ID alone, so a repeated task gets the same folder,
  // perhaps with old files in it. The callers therefore remove their output path before writing.
  const fs::path folder = TaskScratch::dir(taskID, TaskScratch::rootDir()) / (prefix + TaskScratch::safeLeafName(taskID));
  fs::create_directories(folder);
  // Set as a separate step because create_directories accepts an existing folder and leaves its
  // mode unchanged; replace brings it to 0700 either way.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

// Uses the monotonic clock, so a change of the system time during a job does not distort the
// duration.
double secondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

}  // namespace

InAppMediaRunner::InAppMediaRunner(asio::any_io_executor executor, std::shared_ptr<const TrustedDownload> download)
    : KeptTaskRunner(std::move(executor)), download_(std::move(download)) {}

// A runner built without a downloader uses the shared one.
const TrustedDownload& InAppMediaRunner::download() const { return download_ ? *download_ : TrustedDownload::shared(); }

// ---- split -----------------------------------------------------------------------

std::vector<MediaSplitRunner::ChunkRange> MediaSplitRunner::plan(double duration, const SplitParams& params) {
  // The larger of target and minimum is the wanted chunk size. With the defaults, 300 s gives a
  // size of 120, ceil(2.5) = 3 chunks and a length of 100, hence the ranges 0–102, 100–202 and
  // 200–300.
  const double size = std::max(params.targetChunkSeconds, params.minChunkSeconds);
  // Written as !(size > 0) so that NaN is refused too, since comparisons with NaN are false.
  if (!(size > 0) || !std::isfinite(size) || params.maxChunks < 0)
    throw RunnerError::executionFailed("media_split: invalid split parameters");
  const double chunks = std::ceil(duration / size);
  // Just under 2^63, so the cast below stays within 64 bits; a NaN count fails the test as well.
  if (!(chunks < 9.2e18)) throw RunnerError::executionFailed("media_split: invalid split parameters");
  const auto k = static_cast<std::int64_t>(chunks);
  // The maximum limits the count, not the length: 3600 s at size 120 wants 30 chunks, gets 16, and
  // each grows to 225 s. A duration of zero or less still gives one chunk, unless the maximum is
  // 0.
  const std::int64_t n = k < 1 ? (params.maxChunks >= 1 ? 1 : params.maxChunks) : std::min(k, params.maxChunks);
  std::vector<ChunkRange> ranges;
  // A maximum of 0 is valid and gives an empty plan; doExecute then exports nothing and returns an
  // empty chunk list.
  if (n <= 0) return ranges;
  const double length = duration / static_cast<double>(n);
  for (std::int64_t i = 0; i < n; ++i) {
    ChunkRange range;
    range.start = length * static_cast<double>(i);
    if (i == n - 1) {
      // The last chunk takes the duration itself, so rounding in length * n cannot lose or overrun
      // the end, and it has no successor to overlap.
      range.end = duration;
      range.overlapTail = 0;
    } else {
      const double t = params.overlapSeconds + (length + length * static_cast<double>(i));
      // A long overlap near the end could reach past the source, so the end is held at the
      // duration.
      range.end = t < duration ? t : duration;
      range.overlapTail = params.overlapSeconds;
    }
    ranges.push_back(range);
  }
  return ranges;
}

// Refuses a task without a result prefix, split parameters or input URI before downloading
// anything. Afterwards it handles one chunk at a time: export, upload, record, delete.
asio::awaitable<RunnerResult> MediaSplitRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  if (!task.resultPutPrefixURL) throw RunnerError::executionFailed("media_split requires result_put_prefix_url");
  const exec::TaskContext context = executionContext();
  const exec::Clock& clock = context.clock();
  const exec::MonotonicTime started = clock.monotonicNow();
  if (!task.requirements.split) throw RunnerError::executionFailed("media_split missing split params");
  const MediaSplitParams& wire = *task.requirements.split;
  SplitParams params;
  params.mode = wire.mode;
  // A field absent from the task keeps the default declared in SplitParams.
  params.targetChunkSeconds = wire.targetChunkSeconds.value_or(params.targetChunkSeconds);
  params.minChunkSeconds = wire.minChunkSeconds.value_or(params.minChunkSeconds);
  params.overlapSeconds = wire.overlapSeconds.value_or(params.overlapSeconds);
  params.maxChunks = wire.maxChunks.value_or(params.maxChunks);
  // Any mode other than "video" is handled as audio, which sets the extension, the content type
  // and the download purpose.
  const bool video = params.mode == "video";
  const std::string extension = video ? "mp4" : "m4a";
  const std::string contentType = video ? "video/mp4" : "audio/mp4";

  progress(0.05, std::string("Fetching source\u2026"));
  if (!task.inputURI) throw RunnerError::executionFailed("media_split missing input_uri");
  asio::awaitable<fs::path> fetching =
      download().fetch(*task.inputURI, video ? TrustedDownload::Purpose::video : TrustedDownload::Purpose::audio, task.id);
  const fs::path source = co_await std::move(fetching);
  // Its destructor runs however the coroutine body ends. The folder stays empty until the first
  // chunk needs it, hence the check.
  struct Cleanup {
    fs::path source, folder;
    ~Cleanup() {
      removeQuietly(source);
      if (!folder.empty()) removeQuietly(folder);
    }
  } cleanup;
  cleanup.source = source;

  double duration = 0;
  try {
    const auto readDuration = [source, &clock] { return media::probe(source, appLimits(), clock).durationSeconds; };
    asio::awaitable<double> probing = onMediaPool(readDuration);
    duration = co_await std::move(probing);
  } catch (const media::MediaError& error) {
    throw RunnerError::executionFailed(std::string("media_split: could not read source duration (") + error.what() + ")");
  }
  // NaN fails the first test and infinity the second, so plan() receives a finite duration above
  // zero.
  if (!(duration > 0) || !std::isfinite(duration))
    throw RunnerError::executionFailed("media_split: source reported a non-positive duration (" + decimal(duration) + ")");
  const std::vector<ChunkRange> chunks = plan(duration, params);

  json::Json list = json::Json::array();
  const std::size_t n = chunks.size();
  for (std::size_t j = 0; j < n; ++j) {
    // Chunks share the span from 0.1 to 0.9: with four of them, the starts are reported at 0.1,
    // 0.3, 0.5 and 0.7.
    progress(0.1 + 0.8 * static_cast<double>(j) / static_cast<double>(n),
             "Exporting chunk " + std::to_string(j + 1) + "/" + std::to_string(n));
    if (cleanup.folder.empty()) cleanup.folder = workingFolder(task.id, "tv-split-");
    char name[32];
    // Zero-padded to three digits, so the eighth audio chunk is "chunk_007.m4a"; the number equals
    // the "index" in the result. Larger numbers simply take more digits.
    std::snprintf(name, sizeof name, "chunk_%03zu.", j);
    const std::string chunkName = name + extension;
    const fs::path chunk = cleanup.folder / chunkName;
    removeQuietly(chunk);
    media::AssemblyOptions options;
    options.container = extension;
    options.withVideo = video;
    const ChunkRange range = chunks[j];
    try {
      const auto exportChunk = [&] {
        // A cut is an assembly of a single segment with a start and an end.
        const std::vector<media::Segment> range{media::Segment{source, chunks[j].start, chunks[j].end}};
        return media::assemble(range, chunk, options, appLimits(), clock);
      };
      asio::awaitable<media::AssemblyResult> exporting = onMediaPool(exportChunk);
      co_await std::move(exporting);
    } catch (const media::MediaError& error) {
      throw RunnerError::executionFailed(std::string("chunk export failed: ") + error.what());
    }
    std::string bytes = readWhole(chunk);
    asio::awaitable<std::string> uploading =
        ArtifactUpload::upload(std::move(bytes), contentType, ArtifactUpload::namedURL(*task.resultPutPrefixURL, chunkName));
    const std::string uri = co_await std::move(uploading);
    json::Json entry = json::Json::object();
    // The times recorded are the planned ones; the result of assemble() is not consulted.
    entry["index"] = j;
    entry["uri"] = uri;
    entry["start_seconds"] = range.start;
    entry["end_seconds"] = range.end;
    entry["overlap_tail_seconds"] = range.overlapTail;
    list.push_back(std::move(entry));
    // Deleting right after the upload keeps at most one exported chunk on disk beside the source.
    removeQuietly(chunk);
  }
  json::Json document = json::Json::object();
  document["object"] = "media.split.result";
  document["container"] = extension;
  document["duration_seconds"] = duration;
  document["chunks"] = std::move(list);
  progress(1.0, std::nullopt);
  co_return RunnerResult::inlineResult(task.id, secondsSince(clock, started), "media_split", json::dump(document));
}

// ---- concat ----------------------------------------------------------------------

std::vector<MediaConcatRunner::Segment> MediaConcatRunner::segments(const std::string& inlineRequest) {
  std::vector<Segment> list;
  try {
    const json::Json request = json::parse(inlineRequest);
    if (!request.is_object()) throw std::invalid_argument("the request is not an object");
    // A missing, null or text container passes; a number, for example, is refused.
    if (request.contains("container") && !request["container"].is_string() && !request["container"].is_null())
      throw std::invalid_argument("'container' is not text");
    const json::Json& entries = request.at("segments");
    if (!entries.is_array()) throw std::invalid_argument("'segments' is not an array");
    for (const json::Json& entry : entries) {
      // at() throws on a missing key and the catch below turns that into the same refusal. Once
      // both keys are checked, the plain lookups that follow are valid. An index of 1.0 is
      // refused, as it is not stored as an integer.
      if (!entry.is_object() || !entry.at("index").is_number_integer() || !entry.at("uri").is_string())
        throw std::invalid_argument("a segment needs an integer 'index' and a text 'uri'");
      list.push_back({entry["index"].get<std::int64_t>(), entry["uri"].get<std::string>()});
    }
  } catch (const RunnerError&) {
    throw;
  } catch (const std::exception& error) {
    throw RunnerError::executionFailed(std::string("media_concat: invalid concat request (") + error.what() + ")");
  }
  // Indexes may have gaps or repeat: 2, 0, 0 becomes 0, 0, 2, with the two zeros in request order.
  std::stable_sort(list.begin(), list.end(), [](const Segment& a, const Segment& b) { return a.index < b.index; });
  if (list.empty()) throw RunnerError::executionFailed("media_concat: no segments");
  return list;
}

// The PUT URL and the whole request are checked before the first download, so a malformed request
// costs no transfer.
asio::awaitable<RunnerResult> MediaConcatRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  if (!task.resultPutURL) throw RunnerError::executionFailed("media_concat requires result_put_url");
  const exec::TaskContext context = executionContext();
  const exec::Clock& clock = context.clock();
  const exec::MonotonicTime started = clock.monotonicNow();
  if (!task.inlineInputJSON) throw RunnerError::executionFailed("media_concat requires inline concat request");
  const std::vector<Segment> ordered = segments(*task.inlineInputJSON);

  progress(0.05, std::string("Fetching segments\u2026"));
  // Files are recorded one by one as they arrive, so if the third download fails the first two are
  // still deleted.
  struct Cleanup {
    std::vector<fs::path> files;
    fs::path folder;
    ~Cleanup() {
      for (const auto& file : files) removeQuietly(file);
      if (!folder.empty()) removeQuietly(folder);
    }
  } cleanup;
  std::vector<media::Segment> parts;
  const std::size_t n = ordered.size();
  for (std::size_t j = 0; j < n; ++j) {
    asio::awaitable<fs::path> fetching = download().fetch(ordered[j].uri, TrustedDownload::Purpose::video, task.id);
    const fs::path file = co_await std::move(fetching);
    cleanup.files.push_back(file);
    // Gives no start or end, unlike the split. The parts keep the order of the sorted segments,
    // which is the order of joining.
    parts.push_back({file});
    // Downloads take progress from 0.05 to 0.55: with two segments it reads 0.3, then 0.55,
    // staying below the 0.6 reported for merging.
    progress(0.05 + 0.5 * static_cast<double>(j + 1) / static_cast<double>(n),
             "Fetched segment " + std::to_string(j + 1) + "/" + std::to_string(n));
  }

  progress(0.6, std::string("Merging\u2026"));
  cleanup.folder = workingFolder(task.id, "tv-concat-");
  const fs::path output = cleanup.folder / "output.mp4";
  removeQuietly(output);
  media::AssemblyOptions options;
  options.container = "mp4";
  try {
    // Captures by reference: parts, output and options live in this coroutine, which waits for the
    // join to finish.
    const auto join = [&] { return media::assemble(parts, output, options, appLimits(), clock); };
    asio::awaitable<media::AssemblyResult> joining = onMediaPool(join);
    co_await std::move(joining);
  } catch (const media::MediaError& error) {
    throw RunnerError::executionFailed(std::string("concat export failed: ") + error.what());
  }

  progress(0.95, std::string("Uploading\u2026"));
  // The joined file is read into memory in full before the upload starts.
  asio::awaitable<std::string> uploading = ArtifactUpload::upload(readWhole(output), "video/mp4", *task.resultPutURL);
  const std::string uri = co_await std::move(uploading);
  progress(1.0, std::nullopt);
  // The result carries the URI of the upload, whereas the split returns its JSON document inline.
  RunnerResult result;
  result.taskId = task.id;
  result.resultURI = uri;
  result.durationSeconds = secondsSince(clock, started);
  result.engineUsed = "media_concat";
  co_return result;
}

}  // namespace tolvane
