/*
 * Writes a tiny Whisper model to disk, publishes it on the model hub and builds the assignments
 * that refer to it. publishWhisperModel serves the files and returns the manifest row, whose model
 * ID constant is also the one whisperAssignment requests, so the two agree. The URL from
 * serveAudio is meant for WhisperJob::audioURL; a job without one carries its audio inside the
 * payload.
 */
#include "test-support/coordinator/whisper_jobs.h"

#include <fstream>
#include <iterator>

#include "app/Execution/whisper_contract.h"
#include "app/task_assignment.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/hub_snapshot.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

WhisperModel publishWhisperModel(const fs::path& directory, ModelHubRoutes& hub, std::uint64_t seed,
                                 std::vector<std::string> workloads) {
  if (fs::exists(directory)) throw std::runtime_error(directory.string() + " exists already");
  whisper::test_model::TinyWhisperOptions options;
  options.seed = seed;
  whisper::test_model::writeTinyWhisper(directory, options);
  // The list of workloads must not be empty, since front() is read here. The snapshot is given
  // just that first workload; the full list replaces the row's authorized_workload_ids below.
  const HubSnapshot snapshot =
      HubSnapshot::fromFolder(directory, std::string(kWhisperModelID), workloads.front(), std::string(kWhisperFramework),
                              std::string(kWhisperRepo), std::string(kWhisperRevision));
  snapshot.serveOn(hub);
  WhisperModel model;
  model.directory = directory;
  model.manifestEntry = snapshot.manifestRow();
  model.manifestEntry["authorized_workload_ids"] = workloads;
  return model;
}

std::string serveAudio(DownloadRoutes& downloads, const TestCoordinator& server, const std::string& id,
                       const fs::path& file, const std::string& contentType) {
  downloads.serve(id, DownloadArtifact{200, {{"Content-Type", contentType}}, fileBytes(file)});
  return server.baseUrl() + DownloadRoutes::path(id);
}

json::Json whisperAssignment(const std::string& taskId, const WhisperJob& job) {
  TaskAssignment task = durableAssignment(taskId, job.workload, "marketplace_standard");
  task.requirements.modelId = std::string(kWhisperModelID);
  json::Json payload = json::Json::object();
  if (job.format) payload["format"] = *job.format;
  // A URL wins over inline audio. With format "srt" and a URL the payload is just
  // {"format":"srt"}; without the URL it also holds "audio_b64", and inputURI stays as
  // durableAssignment left it.
  if (job.audioURL) task.inputURI = *job.audioURL;
  else payload["audio_b64"] = json::base64Encode(job.inlineAudio);
  task.inlineInputJSON = json::dump(payload);
  return task.toJson();
}

}  // namespace tolvane::testing
