// The transcode and composition runners through the real, sandboxed service
// binary and its "media" module: sealed jobs (the ciphertext downloaded and
// the service's ciphertext uploaded unread, opened here with the task key and
// read back by ffprobe), the sealed refusals made before the service is
// asked, and the quarantine record of a refused transcode download. The
// plain jobs from the coordinator are app/video_job_end_to_end_test.cpp.
#include "app/Runners/xpc_video_runners.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_media_composition_contract.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Execution/sealed_video_transcode_contracts.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Security/quarantine_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "platform/crypto/random.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#include "platform/media/media_test_support.h"
#include "platform/xpc/connection.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_video_runners_service_test {

namespace fs = std::filesystem;
using media::testing::ClipSpec;
using media::testing::Probed;
using ScopedEnv = files::testing::ScopedEnv;

using testing::fileBytes;

// Fixture that wires the runners to a local coordinator and to the real service binary. The
// environment members are set when the fixture is constructed, before SetUp builds the connector,
// so a service started through it finds them in place. Tests build a runner from the shared `io_`,
// `download_` and `connect_`, drive it with run(), then inspect the Run, the uploads kept by
// `uploads_` and the connection count.
class XPCVideoRunnersServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist because TMPDIR already points at it.
    fs::create_directories(dir_ / "service-tmp");
    http::addTestingTrustAnchor(server_.caCertificatePem());
    // The override is static state that would outlive this fixture, which is why TearDown clears
    // it. The port is known here because `server_` is constructed before SetUp runs.
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    download_ = testing::localDownload(dir_ / "tasks", {"127.0.0.1"});
    // The real connector is wrapped so that a request for a connection is counted. Tests compare
    // the count before and after a job to show that the service was not asked.
    auto base = activatedComputeServiceConnector(COMPUTE_SERVICE_PATH, dir_ / "compute-service.sock");
    connect_ = [this, base] {
      {
        // The lock covers only the increment and is released before base() runs, so it is not held
        // while connecting. An attempt is counted even if base() then throws.
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      return base();
    };
  }
  void TearDown() override { ControlPlaneEnvironment::setTestingOverride(std::nullopt); }

  // Adds the contract error's identity to the common run record. An empty domain with code -1
  // means that no ContractError was caught: the job either succeeded or failed with some other
  // exception.
  struct Run : testing::RunnerRun {
    std::string errorDomain;
    int errorCode = -1;
  };
  // Takes a runner through prepare, execute and teardown on `io_` and returns what happened.
  // Exceptions from prepare and execute become fields of the Run, so tests assert on failures
  // without catching anything themselves.
  Run run(std::shared_ptr<WorkloadRunner> runner, TaskAssignment task) {
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine copies
    // parameters into its frame but reaches captures through the closure object. `outcome` may be
    // a raw pointer since the local it points to stays in scope until the coroutine has completed.
    auto body = [](std::shared_ptr<WorkloadRunner> runner, TaskAssignment task, Run* outcome) -> asio::awaitable<void> {
      try {
        co_await runner->prepare(std::move(task));
        // A report without a message is stored as an empty string, so a progress entry such as
        // {1.0, ""} can stand for either.
        outcome->result = co_await runner->execute([outcome](double fraction, const std::optional<std::string>& message) {
          outcome->progress.emplace_back(fraction, message.value_or(""));
        });
      } catch (const contracts::ContractError& error) {
        // This handler comes before the general one so that domain and code are kept; the general
        // handler has only the text to record.
        outcome->error = error.what();
        outcome->errorDomain = error.domain();
        outcome->errorCode = error.code();
      } catch (const std::exception& error) {
        outcome->error = error.what();
      }
      // Teardown stands after the handlers because co_await is not allowed inside a catch block.
      // Placed here it runs after a success and after a caught failure alike.
      co_await runner->teardown();
    };
    Run outcome;
    exec::runUntilComplete(io_, body(std::move(runner), std::move(task), &outcome));
    return outcome;
  }
  std::shared_ptr<WorkloadRunner> transcoder(std::shared_ptr<Quarantine> quarantine = nullptr) {
    return std::make_shared<XPCVTTranscodeRunner>(io_.get_executor(), connect_, download_, std::move(quarantine));
  }
  std::shared_ptr<WorkloadRunner> composer() {
    return std::make_shared<XPCAVComposeRunner>(io_.get_executor(), connect_, download_);
  }

  // The executor key as the service registers it with the coordinator.
  testing::TestSealer sealer() { return testing::TestSealer(testing::sealedExecutorKey(connect_), "executor-key-1", signer_); }

  // A sealed assignment of `workload` whose input is `plaintext` sealed to the
  // service, served by the coordinator; its output goes to result-<id>.
  struct Sealed {
    TaskAssignment task;
    // Kept beside the task so that opened() can decrypt the uploaded result.
    crypto::Bytes taskKey;
  };
  // Seals `plaintext` as the input of a job and has the coordinator serve it. The plaintext is not
  // checked here, so a test may pass something that is no valid bundle, as the refusal test does
  // with "x".
  Sealed sealedTask(const testing::TestSealer& sealer, const std::string& id, const std::string& workload,
                    const std::string& plaintext, std::int64_t outputMaximum) {
    testing::SealedRunnerJob job = testing::sealRunnerJob(
        sealer, server_, downloads_,
        {.id = id,
         .workload = workload,
         .plaintext = plaintext,
         .requiredTransport = "sealed_file",
         .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, outputMaximum, 4'194'304}});
    return Sealed{std::move(job.task), std::move(job.dek)};
  }
  // The uploaded ciphertext opened with the task key: the output bundle's
  // result document and its video, written to a file of the test's.
  std::pair<json::Json, fs::path> opened(const testing::TestSealer& sealer, const Sealed& sealed, const RunnerResult& result,
                                         std::string_view magic, std::size_t resultMaxBytes) {
    const std::string ciphertext = uploaded(sealed.task.id);
    const auto plaintext = sealer.decryptOutput(crypto::asBytes(ciphertext), result.sealedOutput->descriptor,
                                                sealed.taskKey, sealed.task.id, 1);
    // The bundle is a named local so that it outlives the view unpacked from it; the document and
    // the video are both copied out before returning.
    const std::string bundle(plaintext.begin(), plaintext.end());
    const sealed::OutputBundleView view = sealed::unpackOutputBundle(bundle, magic, resultMaxBytes);
    const fs::path video = dir_ / (sealed.task.id + ".out");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // when the caller measures or probes it.
    std::ofstream(video, std::ios::binary) << view.file;
    return {json::parse(std::string(view.resultJSON)), video};
  }
  // Gives an empty string when nothing was uploaded under this id, which the refusal test relies
  // on.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  fs::path clip(const std::string& name, const ClipSpec& spec) {
    media::testing::writeClip(dir_ / name, spec);
    return dir_ / name;
  }

  // Declared first because the environment members below build their paths from it, and destroyed
  // last for the same reason. Likewise `signer_` must precede `routerKeys_`, and `server_` must
  // precede `downloads_` and `uploads_`.
  testing::TempDir dir_{"video-runners-service"};
  testing::EnvelopeSigner signer_{"router-test-1"};
  // What the service reads at its start: its temporary folder, its key's
  // folder and the router keys it trusts (this test's signer).
  ScopedEnv tmp_{"TMPDIR", (dir_ / "service-tmp").string()};
  ScopedEnv state_{"STATE_DIRECTORY", (dir_ / "service-state").string()};
  ScopedEnv routerKeys_{"TOLVANE_TEST_ROUTER_KEYS", signer_.routerKeyEnvironmentEntry()};
  // The task scratch the runners copy results into, on the test's tmpfs.
  ScopedEnv cacheHome_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  testing::TestCoordinator server_{testing::localhostCoordinator()};
  testing::DownloadRoutes downloads_{server_};
  asio::io_context io_;
  std::shared_ptr<TrustedDownload> download_;
  ComputeServiceConnector connect_;
  testing::ResultUploads uploads_{server_};
  // Guards `connections_`, which the connector increments and the test reads.
  std::mutex mutex_;
  int connections_ = 0;
};

TEST_F(XPCVideoRunnersServiceTest, ASealedTranscodeComesBackAsCiphertextThatOpensToTheRequestedCodec) {
  const testing::TestSealer sealer = this->sealer();
  // The source is VP9 with Opus, while the checks below expect HEVC with AAC, so a file passed
  // through unchanged would fail.
  const std::string video = fileBytes(clip("source.mp4", {.seconds = 2, .width = 192, .height = 108, .video = "vp9", .audio = "opus"}));
  const sealed::VideoHeader header{.videoBytes = video.size(), .fileExtension = "mp4", .codec = "hevc", .bitrateKbps = 600};
  // The array holds views, so `video` must stay alive until the bundle has been packed.
  const std::string_view payloads[] = {video};
  const Sealed sealed = sealedTask(sealer, "sealed-vt-1", "vt_transcode",
                                   sealed::packInputBundle(SealedVTTranscodeInputBundle::kMagic,
                                                           SealedVTTranscodeInputBundle::header(header), payloads),
                                   4'295'098'368);
  const Run r = run(transcoder(), sealed.task);
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-sealed-vt-1", "vt_transcode:sealed_xpc_file_v1",
                                      "application/vnd.tolvane.vt-transcode-bundle"));
  EXPECT_FALSE(r.result->metering);
  EXPECT_EQ(r.progress, (std::vector<std::pair<double, std::string>>{
                            {0.05, "Fetching sealed video input\u2026"},
                            {0.2, "Starting sealed no-network VideoToolbox worker\u2026"},
                            {0.9, "Uploading sealed video result\u2026"},
                            {1.0, ""}}));
  // This text is the "object" value of the result document, as the opened bundle shows further
  // down, so finding it in the upload would mean the document had left in the clear.
  EXPECT_EQ(uploaded("sealed-vt-1").find("vt.transcode.result"), std::string::npos) << "only ciphertext leaves the app";

  const auto [document, output] = opened(sealer, sealed, *r.result, SealedVTTranscodeOutputBundle::kMagic,
                                         SealedVTTranscodeOutputBundle::kResultMaxBytes);
  EXPECT_EQ(document["object"], "vt.transcode.result");
  EXPECT_EQ(document["codec"], "hevc");
  EXPECT_EQ(document["bitrate_kbps"], 600);
  EXPECT_EQ(document["output_bytes"], fs::file_size(output));
  const Probed probed = media::testing::ffprobe(output);
  EXPECT_EQ(probed.videoCodec, "hevc");
  EXPECT_EQ(probed.width, 192);
  EXPECT_EQ(probed.height, 108);
  // Two seconds at 25 frames a second give 50 frames: the whole clip was encoded, with none
  // dropped or repeated.
  EXPECT_EQ(probed.frames, 50);
  EXPECT_EQ(probed.audioCodec, "aac");
  EXPECT_NEAR(probed.durationSeconds, 2.0, 0.1);
  // is_empty throws for a missing path, so this also requires that the task's download folder
  // itself is still there.
  EXPECT_TRUE(fs::is_empty(dir_ / "tasks" / "sealed-vt-1")) << "the downloaded ciphertext is removed";
}

TEST_F(XPCVideoRunnersServiceTest, ASealedCompositionComesBackAsCiphertextThatOpensToTheJoinedClips) {
  const testing::TestSealer sealer = this->sealer();
  const std::string a = fileBytes(clip("a.mp4", {.seconds = 2}));
  // The second clip differs from the first in codecs and is 320x240. The output is expected at
  // 160x120, so this clip does not decide the frame size.
  const std::string b = fileBytes(clip("b.mp4", {.seconds = 2, .width = 320, .height = 240, .video = "vp9", .audio = "opus"}));
  // The first clip is cut at both ends; the second gives no end and so runs to its own end at 2
  // seconds.
  const std::string header = json::dump(
      {{"clips", json::Json::array({{{"video_bytes", a.size()}, {"file_extension", "mp4"}, {"start_seconds", 0.4}, {"end_seconds", 1.2}},
                                    {{"video_bytes", b.size()}, {"file_extension", "mp4"}, {"start_seconds", 1.0}}})},
       {"preset", "high"},
       {"mute", false}});
  // The payloads must stand in the same order as the header's clips, whose byte counts describe
  // them.
  const std::string_view payloads[] = {a, b};
  const Sealed sealed = sealedTask(sealer, "sealed-compose-1", "av_compose",
                                   sealed::packInputBundle(SealedAVComposeInputBundle::kMagic, header, payloads),
                                   4'295'098'368);
  const Run r = run(composer(), sealed.task);
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-sealed-compose-1", "av_compose:sealed_xpc_file_v1",
                                      "application/vnd.tolvane.av-compose-bundle"));
  EXPECT_EQ(r.progress.front(), (std::pair<double, std::string>{0.05, "Fetching sealed composition input\u2026"}));
  // Entry 2 is the third report; the one between is not compared here. at() throws if fewer than
  // three were made.
  EXPECT_EQ(r.progress.at(2), (std::pair<double, std::string>{0.9, "Uploading sealed composition result\u2026"}));

  const auto [document, output] = opened(sealer, sealed, *r.result, SealedAVComposeOutputBundle::kMagic,
                                         SealedAVComposeOutputBundle::kResultMaxBytes);
  EXPECT_EQ(document["object"], "av.compose.result");
  EXPECT_EQ(document["clip_count"], 2);
  EXPECT_EQ(document["width"], 160);
  EXPECT_EQ(document["height"], 120);
  const Probed probed = media::testing::ffprobe(output);
  EXPECT_EQ(probed.videoCodec, "h264");
  EXPECT_EQ(probed.width, 160);
  // The first clip contributes 1.2 - 0.4 = 0.8 s, or 20 frames at 25 a second; the second
  // contributes 2.0 - 1.0 = 1.0 s, or 25 frames. Together they last the 1.8 s checked below.
  EXPECT_EQ(probed.frames, 20 + 25);
  EXPECT_EQ(probed.audioCodec, "aac");
  EXPECT_NEAR(probed.durationSeconds, 1.8, 0.1);
}

// A sealed assignment that also carries plain input, or whose ciphertext is
// too short to hold one sealed chunk, never reaches the service.
TEST_F(XPCVideoRunnersServiceTest, SealedRefusalsComeBeforeTheService) {
  const testing::TestSealer sealer = this->sealer();
  struct Case {
    const char* workload;
    // Chooses the refusal: true adds plain input to the sealed task and expects malformedRequest,
    // false serves a 15-byte ciphertext and expects invalidInput.
    bool plainInputToo;
    const char* domain;
    int code;
  } cases[] = {
      {"vt_transcode", true, "SealedXPCVTTranscodeContractError", static_cast<int>(SealedXPCVTTranscodeContractError::malformedRequest)},
      {"vt_transcode", false, "SealedXPCVTTranscodeContractError", static_cast<int>(SealedXPCVTTranscodeContractError::invalidInput)},
      {"av_compose", true, "SealedXPCAVComposeContractError", static_cast<int>(SealedXPCAVComposeContractError::malformedRequest)},
      {"av_compose", false, "SealedXPCAVComposeContractError", static_cast<int>(SealedXPCAVComposeContractError::invalidInput)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each case keeps its served input and its upload apart from those of the other
    // cases.
    const std::string id = "refused-" + std::to_string(++n);
    SCOPED_TRACE(id + " " + c.workload);
    Sealed sealed = sealedTask(sealer, id, c.workload, "x", 4'295'098'368);
    if (c.plainInputToo) sealed.task.inlineInputJSON = "{}";
    else downloads_.serve("input-" + id, testing::sealedInput(std::string(15, 'c')));
    // Read after sealing, because the sealer obtained the executor key through the same counting
    // connector. The count therefore need not be zero, and only a change during the run matters.
    const int before = connections();
    const Run r = run(c.workload == std::string("vt_transcode") ? transcoder() : composer(), sealed.task);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errorDomain, c.domain) << r.error;
    EXPECT_EQ(r.errorCode, c.code) << r.error;
    EXPECT_EQ(connections(), before) << "no request reached the service";
    EXPECT_TRUE(uploaded(id).empty());
  }
}

// A video the trusted downloader refuses leaves a quarantine record (the
// download's code, the task, the input URL's host, its description) and
// fails the job with "Video fetch refused: " before the service is asked.
TEST_F(XPCVideoRunnersServiceTest, ARefusedTranscodeDownloadIsRecordedInTheQuarantine) {
  const std::vector<testing::RefusedDownload> cases = testing::refusedDownloads("video/mp4", "not a video");
  auto clock = std::make_shared<exec::VirtualClock>();
  for (const testing::RefusedDownload& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("refused-") + c.code;
    downloads_.serve(id, c.artifact);
    // Built anew for each case, so that its lines hold this refusal alone and the comparison below
    // also proves that exactly one record was written.
    testing::RecordedQuarantine recorded(server_.baseUrl(), io_.get_executor(), clock);
    // A plain assignment, with no sealed part, whose input is fetched by URL; that takes the
    // runner down its plain road.
    TaskAssignment task;
    task.id = "vt-" + id;
    task.type = "vt_transcode";
    task.inputURI = server_.baseUrl() + testing::DownloadRoutes::path(id);
    const int before = connections();
    const Run r = run(transcoder(recorded.quarantine), task);
    EXPECT_EQ(r.error, std::string("Execution failed: Video fetch refused: ") + c.description);
    EXPECT_EQ(connections(), before) << "the service is not asked";
    EXPECT_EQ(recorded.lines(), std::vector<std::string>{std::string(c.code) + "|vt-" + id + "|127.0.0.1|" + c.description});
  }
  // A refusal of any other kind is not the downloader's: nothing is recorded.
  TaskAssignment inlineTask;
  inlineTask.id = "vt-inline";
  inlineTask.type = "vt_transcode";
  // The "!" and the space lie outside the base64 alphabet, so the job fails on its inline input
  // without any download taking place.
  inlineTask.inlineInputJSON = R"({"video_b64":"not base64!"})";
  testing::RecordedQuarantine recorded(server_.baseUrl(), io_.get_executor(), clock);
  const Run r = run(transcoder(recorded.quarantine), inlineTask);
  EXPECT_FALSE(r.result);
  // The error text must lack the download prefix, which shows that this failure was not reported
  // as a refused fetch.
  EXPECT_EQ(r.error.find("Video fetch refused"), std::string::npos) << r.error;
  EXPECT_TRUE(recorded.lines().empty());
}

}  // namespace xpc_video_runners_service_test
}  // namespace tolvane
