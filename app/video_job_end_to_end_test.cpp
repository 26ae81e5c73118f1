// The video jobs from the coordinator's signed assignment to their "complete"
// frames: transcode, thumbnails and composition through the real, sandboxed
// compute service (its "media" job family module), media split and concat in
// the app. The media is made by the ffmpeg command and every result is read
// back by ffprobe and ffmpeg, not by the code under test.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Runners/media_split_concat_runners.h"
#include "app/provider_execution_policy.h"
#include "app/provider_host_test_support.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_video_transcode_contracts.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/media/media_test_support.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace video_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::testing::ClipSpec;
using media::testing::Probed;

// Reads the file whole as binary, so the bytes match those on disk. A file that can't be opened
// gives an empty string, not an error.
std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared base of the video job tests. The named-upload route fills named_ while a job or runner is
// at work, and the test reads it back through namedUpload. clip, served and probeBytes cover the
// rest of the round trip: make a source, offer it for download, and inspect the bytes that came
// back.
class VideoJobFixture : public ProviderHostFixture {
 protected:
  VideoJobFixture() : ProviderHostFixture("video-e2e", ControlPlaneAccount{}) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    // Named uploads ("...?name=chunk_000.mp4") kept by name.
    coordinator_.routePrefix("PUT", "/v1/artifacts/named-", [this](ServerExchange& exchange) -> asio::awaitable<void> {
      // The body is awaited before the mutex is taken, so a slow upload never holds up a reader of
      // named_.
      std::string body = co_await exchange.readBody();
      const std::string target = exchange.target();
      // The name is everything after "name=" up to the end of the target, so it has to be the last
      // query parameter: "...?name=chunk_000.mp4" is kept as "chunk_000.mp4".
      const std::string name = target.substr(target.find("name=") + 5);
      {
        // This block ends before the co_await of the reply. A coroutine suspended with the mutex
        // held would block namedUpload, and could resume on a thread other than the one that
        // locked it.
        std::lock_guard lock(namedMutex_);
        named_[name] = std::move(body);
      }
      std::string reply = R"({"ok":true,"result_uri":"bridge://named-)" + name + "\"}";
      HeaderList headers{{"Content-Type", "application/json"}};
      co_await exchange.respond(200, std::move(headers), std::move(reply));
    });
  }

  // The shipped offering names none of the video workloads; a coordinator
  // that offers them is stood in for by offering them here.
  void startServing(std::set<std::string> workloads) { startOnAServingMachine(std::move(workloads)); }

  // Fields that the spec leaves out keep ClipSpec's defaults, which the composition test relies on
  // for its picture size.
  fs::path clip(const std::string& name, const ClipSpec& spec) {
    media::testing::writeClip(dir_ / name, spec);
    return dir_ / name;
  }

  json::Json completed(const std::string& taskId) { return completedPayload(taskId); }
  // Bytes written to a file of the test's and read back by ffprobe.
  Probed probeBytes(const std::string& bytes, const std::string& name) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ffprobe opens the file. A named stream would need an explicit close here.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return media::testing::ffprobe(dir_ / name);
  }
  // The file is read into memory at the call, so it must be written in full before; later changes
  // to it do not reach the download.
  std::string served(const std::string& id, const fs::path& file) {
    downloads_.serve(id, DownloadArtifact{.body = fileBytes(file)});
    return coordinator_.baseUrl() + DownloadRoutes::path(id);
  }
  // Returns a copy made under the lock, so the caller holds nothing that a later upload could
  // change. An upload that never came is nullopt, which tests assert on before they dereference.
  std::optional<std::string> namedUpload(const std::string& name) {
    std::lock_guard lock(namedMutex_);
    const auto found = named_.find(name);
    if (found == named_.end()) return std::nullopt;
    return found->second;
  }

  // Guards named_, which the upload route writes and namedUpload reads.
  std::mutex namedMutex_;
  // Upload bodies by their "name" parameter; a second upload under the same name replaces the
  // first.
  std::map<std::string, std::string> named_;
};

// The four empty classes only give each job type its own suite name; setup and helpers are all
// inherited.
class TranscodeJobEndToEnd : public VideoJobFixture {};
class ThumbnailJobEndToEnd : public VideoJobFixture {};
class CompositionJobEndToEnd : public VideoJobFixture {};
class MediaSplitConcatEndToEnd : public VideoJobFixture {};

// The two jobs between them take both ways in and both ways out: inline source to an uploaded
// result, then downloaded source to an inline result.
TEST_F(TranscodeJobEndToEnd, H264AndVP9SourcesComeBackInTheRequestedCodec) {
  startServing({"vt_transcode"});
  // H.264 and AAC, inline, to HEVC uploaded to the result URL.
  const fs::path h264 = clip("h264.mp4", {.seconds = 2, .width = 192, .height = 108});
  TaskAssignment first = durableAssignment("transcode-1", "vt_transcode", "marketplace_standard");
  // The codec is asked for in upper case and must be reported as "hevc" below, so the request is
  // matched without regard to case and the result uses the lower-case name.
  first.inlineInputJSON = json::dump({{"video_b64", json::base64Encode(fileBytes(h264))}, {"codec", "HEVC"}, {"bitrate_kbps", 600}});
  first.resultPutURL = ResultUploads::url(coordinator_, "transcode-1");
  router_.sendSigned("assign", first.toJson());
  json::Json one = completed("transcode-1");
  EXPECT_EQ(one["engine_used"], "vt_transcode");
  json::Json oneResult = resultOf(one);
  EXPECT_EQ(oneResult["object"], "vt.transcode.result");
  EXPECT_EQ(oneResult["codec"], "hevc");
  EXPECT_EQ(oneResult["bitrate_kbps"], 600);
  EXPECT_EQ(oneResult["output_uri"], "bridge://result-transcode-1");
  const auto uploaded = uploads_.body("transcode-1");
  // Has to be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(oneResult["output_bytes"], uploaded->size());
  const Probed hevc = probeBytes(*uploaded, "out-1.mov");
  EXPECT_EQ(hevc.videoCodec, "hevc");
  EXPECT_EQ(hevc.width, 192);
  EXPECT_EQ(hevc.height, 108);
  // The clips run at 25 frames a second, so 2 s is 50 frames; a dropped or doubled frame shows
  // here.
  EXPECT_EQ(hevc.frames, 50);
  EXPECT_EQ(hevc.audioCodec, "aac");
  EXPECT_NEAR(hevc.durationSeconds, 2.0, 0.1);
  // Metered in minutes: 2 s is about 0.033, and the tolerance of 0.005 allows 0.3 s either way.
  EXPECT_NEAR(one["metering"]["minutes"].get<double>(), 2.0 / 60, 0.005);

  // VP9 and Opus, downloaded, to H.264 returned inline.
  const fs::path vp9 = clip("vp9.mp4", {.seconds = 1, .width = 128, .height = 96, .video = "vp9", .audio = "opus"});
  TaskAssignment second = durableAssignment("transcode-2", "vt_transcode", "marketplace_standard");
  second.inputURI = served("vp9-source", vp9);
  // With the source behind inputURI, the inline JSON carries options alone. The codec is named by
  // "output_format" here and by "codec" in the first job, so both keys are covered. No
  // resultPutURL is set, which is why the video is expected inline.
  second.inlineInputJSON = json::dump({{"output_format", "h264"}, {"bitrate_kbps", 250}});
  router_.sendSigned("assign", second.toJson());
  json::Json twoResult = resultOf(completed("transcode-2"));
  // The message is cut to 500 characters because a result may hold a whole video in base64.
  ASSERT_TRUE(twoResult.contains("video_b64")) << twoResult.dump().substr(0, 500);
  const auto bytes = json::base64Decode(twoResult["video_b64"].get<std::string>()).value();
  const Probed h264Out = probeBytes(std::string(bytes.begin(), bytes.end()), "out-2.mov");
  EXPECT_EQ(h264Out.videoCodec, "h264");
  EXPECT_EQ(h264Out.width, 128);
  EXPECT_EQ(h264Out.frames, 25);
  EXPECT_EQ(h264Out.audioCodec, "aac");
  EXPECT_NEAR(h264Out.durationSeconds, 1.0, 0.1);
}

// Headers that state a 100,000 x 100,000 picture or a 1,000-hour length are
// refused from the header: the files hold no frame at all.
TEST_F(TranscodeJobEndToEnd, HeadersOverTheLimitsAreRefusedBeforeDecoding) {
  startServing({"vt_transcode"});
  // Each file breaks one limit only: this one is huge but lasts 10 s, the next has an ordinary 640
  // x 480 picture but lasts 3,600,000 s. A refusal therefore points to the limit under test.
  media::testing::writeMatroskaHeader(dir_ / "huge.mkv", 100'000, 100'000, 10);
  media::testing::writeMatroskaHeader(dir_ / "long.mkv", 640, 480, 1'000.0 * 3600);
  int n = 0;
  for (const char* name : {"huge.mkv", "long.mkv"}) {
    const std::string id = "refused-" + std::to_string(++n);
    TaskAssignment task = durableAssignment(id, "vt_transcode", "marketplace_standard");
    task.inlineInputJSON = json::dump({{"video_b64", json::base64Encode(fileBytes(dir_ / name))}});
    router_.sendSigned("assign", task.toJson());
    const std::string reason = failureReason(id);
    // invalidInput (case 2): only the case number leaves the service.
    EXPECT_NE(reason.find("XPCVTTranscodeContractError error 2."), std::string::npos) << name << ": " << reason;
  }
}

TEST_F(ThumbnailJobEndToEnd, FramesFromTheMiddleOfEqualStretchesComeBackAsJpeg) {
  startServing({"av_thumbnail"});
  const fs::path video = clip("wide.mp4", {.seconds = 4, .width = 1280, .height = 720, .video = "vp9", .audio = "opus"});
  TaskAssignment task = durableAssignment("thumbs-1", "av_thumbnail", "marketplace_standard");
  task.inlineInputJSON = json::dump({{"video_b64", json::base64Encode(fileBytes(video))}, {"count", 4}});
  router_.sendSigned("assign", task.toJson());
  json::Json payload = completed("thumbs-1");
  EXPECT_EQ(payload["engine_used"], "av_thumbnail");
  EXPECT_EQ(payload["metering"]["images"], 4);
  json::Json result = resultOf(payload);
  EXPECT_EQ(result["object"], "av.thumbnail.result");
  ASSERT_EQ(result["thumbnails"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    json::Json& thumbnail = result["thumbnails"][i];
    // The 4 s clip is cut into four stretches of 1 s and each frame is taken from the middle: 0.5,
    // 1.5, 2.5 and 3.5 s.
    EXPECT_DOUBLE_EQ(thumbnail["t_seconds"].get<double>(), 0.5 + static_cast<double>(i));
    const auto jpeg = json::base64Decode(thumbnail["image_b64"].get<std::string>()).value();
    const Probed still = probeBytes(std::string(jpeg.begin(), jpeg.end()), "thumb-" + std::to_string(i) + ".jpg");
    // ffprobe reports a JPEG still as codec "mjpeg".
    EXPECT_EQ(still.videoCodec, "mjpeg");
    // The 1280 x 720 source comes back at half size with its proportions kept, while the 320-wide
    // source of the sealed test keeps its width.
    EXPECT_EQ(still.width, 640);
    EXPECT_EQ(still.height, 360);
    EXPECT_EQ(thumbnail["width"], 640);
  }
}

// A sealed job: the app downloads the ciphertext and uploads the service's
// ciphertext unread; only the task key opens the thumbnails.
TEST_F(ThumbnailJobEndToEnd, ASealedJobComesBackAsCiphertextThatOpensToTheThumbnails) {
  startServing({"av_thumbnail"});
  // The sealer below is built from this key and dereferences it, so the test must wait until the
  // host has proven one to the control plane.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string video = fileBytes(clip("sealed.mp4", {.seconds = 2, .width = 320, .height = 240}));
  // videoBytes must be the exact size of the payload packed behind the header.
  const sealed::VideoHeader header{.videoBytes = video.size(), .fileExtension = "mp4", .thumbnailCount = 2};
  // A view into video, which must stay alive and unchanged until packInputBundle has copied it.
  const std::string_view payloads[] = {video};
  const std::string plaintext = sealed::packInputBundle("TVVAT001", SealedAVThumbnailBundle::header(header), payloads);
  const std::string id = "sealed-thumbs-1";
  // One fresh key serves the whole job: it encrypts the input, goes into the manifest, and opens
  // the output at the end.
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  const auto input = sealer.encryptInput(crypto::asBytes(plaintext), taskKey, id, 4'194'304);
  auto manifest = sealer.manifest(id, "av_thumbnail", taskKey, input.descriptor, EnvelopeSigner::nowMs());
  // These fields must be set before sealer.sign below, since the signature is made over the
  // manifest's JSON as it stands then.
  manifest.requiredTransport = "sealed_file";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 20'975'616, 4'194'304};
  downloads_.serve("sealed-input", DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}},
                                                    std::string(input.bytes.begin(), input.bytes.end())});
  TaskAssignment task = durableAssignment(id, "av_thumbnail", "sealed_marketplace");
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   coordinator_.baseUrl() + DownloadRoutes::path("sealed-input"),
                                                   ResultUploads::url(coordinator_, id)};
  router_.sendSigned("assign", task.toJson());
  json::Json payload = completed(id);
  EXPECT_EQ(payload["engine_used"], "av_thumbnail:sealed_xpc_file_v1");
  // The complete frame must not carry the result in the clear; it is found only in the uploaded
  // ciphertext.
  EXPECT_FALSE(payload.contains("inline_result_json"));
  EXPECT_EQ(payload["metering"]["images"], 2);
  const auto uploaded = uploads_.body(id);
  ASSERT_TRUE(uploaded);
  json::Json result = json::parse(openSealedOutput(sealer, taskKey, id, payload, *uploaded));
  EXPECT_EQ(result["object"], "av.thumbnail.result");
  ASSERT_EQ(result["thumbnails"].size(), 2u);
  // Two stretches of 1 s have their middles at 0.5 and 1.5 s.
  EXPECT_DOUBLE_EQ(result["thumbnails"][1]["t_seconds"].get<double>(), 1.5);
  EXPECT_EQ(result["thumbnails"][1]["width"], 320);
}

TEST_F(CompositionJobEndToEnd, TrimmedClipsAreJoinedReencodedOrCopied) {
  startServing({"av_compose"});
  // A key frame every 5 frames is one every 0.2 s at 25 frames a second. The passthrough job below
  // cuts this clip at 0.4 s, frame 10, which is a key frame, so copied samples can be decoded from
  // the cut on.
  const fs::path a = clip("a.mp4", {.seconds = 2, .keyFrameInterval = 5});
  const fs::path b = clip("b.mp4", {.seconds = 2, .keyFrameInterval = 5, .pattern = 1});
  const fs::path c = clip("c.mp4", {.seconds = 2, .width = 320, .height = 240, .video = "vp9", .audio = "opus"});

  // "high": an H.264 MP4 of the trimmed ranges, a VP9 clip scaled to the first.
  TaskAssignment high = durableAssignment("compose-1", "av_compose", "marketplace_standard");
  high.inlineInputJSON = json::dump(
      {{"clips", json::Json::array({{{"video_b64", json::base64Encode(fileBytes(a))}, {"start_seconds", 0.4}, {"end_seconds", 1.2}},
                                    {{"input_uri", served("clip-c", c)}, {"start_seconds", 1.0}}})},
       {"output", {{"preset", "high"}}}});
  high.resultPutURL = ResultUploads::url(coordinator_, "compose-1");
  router_.sendSigned("assign", high.toJson());
  json::Json highResult = resultOf(completed("compose-1"));
  EXPECT_EQ(highResult["object"], "av.compose.result");
  EXPECT_EQ(highResult["clip_count"], 2);
  // The first clip sets the size. Its spec names none, so this is ClipSpec's default, and the 320
  // x 240 second clip is scaled down to it.
  EXPECT_EQ(highResult["width"], 160);
  EXPECT_EQ(highResult["height"], 120);
  const auto highBytes = uploads_.body("compose-1");
  ASSERT_TRUE(highBytes);
  const Probed encoded = probeBytes(*highBytes, "compose-1.mp4");
  EXPECT_EQ(encoded.videoCodec, "h264");
  EXPECT_EQ(encoded.width, 160);
  // 0.4 to 1.2 s is 0.8 s, or 20 frames; the second clip has no end_seconds and runs from 1.0 s to
  // its end at 2 s, another 25.
  EXPECT_EQ(encoded.frames, 20 + 25);
  EXPECT_EQ(encoded.audioCodec, "aac");
  EXPECT_NEAR(encoded.durationSeconds, 1.8, 0.1);

  // "passthrough", muted: the samples copied into a QuickTime movie.
  TaskAssignment copied = durableAssignment("compose-2", "av_compose", "marketplace_standard");
  copied.inlineInputJSON = json::dump(
      {{"clips", json::Json::array({{{"video_b64", json::base64Encode(fileBytes(a))}, {"start_seconds", 0.4}, {"end_seconds", 1.4}},
                                    {{"video_b64", json::base64Encode(fileBytes(b))}}})},
       {"output", {{"preset", "passthrough"}, {"mute", true}}}});
  copied.resultPutURL = ResultUploads::url(coordinator_, "compose-2");
  router_.sendSigned("assign", copied.toJson());
  // Called for its wait and checks; the payload itself is not needed, only the upload that must
  // exist by then.
  completed("compose-2");
  const auto copiedBytes = uploads_.body("compose-2");
  ASSERT_TRUE(copiedBytes);
  const Probed movie = probeBytes(*copiedBytes, "compose-2.mov");
  EXPECT_EQ(movie.videoCodec, "h264");
  // ffprobe gives a comma-separated list of the format names its demuxer covers, hence a search
  // and not a comparison.
  EXPECT_NE(movie.formatName.find("mov"), std::string::npos);
  // 0.4 to 1.4 s of the first clip is 25 frames, and the untrimmed second clip adds all 50 of its
  // own.
  EXPECT_EQ(movie.frames, 25 + 50);
  EXPECT_TRUE(movie.audioCodec.empty());
  EXPECT_NEAR(movie.durationSeconds, 3.0, 0.1);
}

// Split and concat run in the app, not behind the no-network boundary, so
// the execution policy admits them under no execution mode: a marketplace
// assignment of either, plain or sealed, is refused. Their runners are
// driven here with the same assignments, against the same coordinator's
// downloads and uploads.
TEST_F(MediaSplitConcatEndToEnd, ChunksSplitApartJoinBackToTheSameFrames) {
  startServing({"media_split", "media_concat"});
  // A key frame every 25 frames is one a second, so the cuts at 2 and 4 s fall on key frames and
  // no chunk depends on frames of the one before.
  const fs::path source = clip("source.mp4", {.seconds = 6, .keyFrameInterval = 25});
  TaskAssignment split = durableAssignment("split-1", "media_split", "marketplace_standard");
  split.inputURI = served("split-source", source);
  // Starts with the prefix that SetUp routes, so the splitter's uploads end up in named_.
  split.resultPutPrefixURL = coordinator_.baseUrl() + "/v1/artifacts/named-split";
  MediaSplitParams params;
  params.mode = "video";
  params.targetChunkSeconds = 2;
  // Target and minimum are equal and the overlap is zero, so 6 s gives exactly three chunks of 2 s
  // and each frame belongs to one chunk. An overlap would repeat frames in the joined file.
  params.minChunkSeconds = 2;
  params.overlapSeconds = 0;
  split.requirements.split = params;
  router_.sendSigned("assign", split.toJson());
  EXPECT_EQ(failureReason("split-1"), ProviderExecutionPolicy::kPolicyBlockedReason);
  const std::string anywhere = coordinator_.baseUrl() + "/v1/artifacts/unused";
  for (const char* type : {"media_split", "media_concat"}) {
    TaskAssignment plain = durableAssignment(std::string(type) + "-plain", type, "marketplace_standard");
    plain.inlineInputJSON = R"({"container":"mp4","segments":[]})";
    plain.resultPutURL = anywhere;
    TaskAssignment sealedJob = durableAssignment(std::string(type) + "-sealed", type, "sealed_marketplace");
    // The manifest is a bare "{}", yet the expected reason is the policy's, so the policy has to
    // decide before the manifest is examined.
    sealedJob.sealedExecution = SealedExecutionAssignment{"{}", anywhere, anywhere};
    for (const TaskAssignment* refused : {&plain, &sealedJob}) {
      router_.sendSigned("assign", refused->toJson());
      EXPECT_EQ(failureReason(refused->id), ProviderExecutionPolicy::kPolicyBlockedReason) << refused->id;
    }
  }

  const auto noProgress = [](double, const std::optional<std::string>&) {};
  auto splitter = std::make_shared<MediaSplitRunner>(io_.get_executor());
  // prepare hands the runner its assignment; execute takes only the progress callback, so the
  // order cannot be swapped.
  run(splitter->prepare(split));
  const RunnerResult splitRun = run(splitter->execute(noProgress));
  EXPECT_EQ(splitRun.engineUsed, "media_split");
  json::Json splitResult = json::parse(splitRun.inlineResultJSON.value_or("{}"));
  EXPECT_EQ(splitResult["object"], "media.split.result");
  EXPECT_EQ(splitResult["container"], "mp4");
  EXPECT_NEAR(splitResult["duration_seconds"].get<double>(), 6.0, 0.1);
  // Has to be an ASSERT: the loop below indexes chunks 0 to 2.
  ASSERT_EQ(splitResult["chunks"].size(), 3u);

  // The chunks go back in a scrambled order; their indices restore it.
  json::Json segments = json::Json::array();
  for (int i : {2, 0, 1}) {
    json::Json& chunk = splitResult["chunks"][static_cast<std::size_t>(i)];
    EXPECT_EQ(chunk["index"], i);
    char name[32];
    // Three digits with leading zeros, so chunk 2 is looked up as "chunk_002.mp4", the name it was
    // uploaded under.
    std::snprintf(name, sizeof name, "chunk_%03d.mp4", i);
    EXPECT_EQ(chunk["uri"], std::string("bridge://named-") + name);
    const auto bytes = namedUpload(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(probeBytes(*bytes, name).frames, 50) << name;
    // What the splitter uploaded becomes the joiner's download, so the two runners meet only
    // through the coordinator's routes.
    downloads_.serve(std::string("chunk-") + std::to_string(i), DownloadArtifact{.body = *bytes});
    segments.push_back({{"index", i}, {"uri", coordinator_.baseUrl() + DownloadRoutes::path("chunk-" + std::to_string(i))}});
  }
  TaskAssignment concat = durableAssignment("concat-1", "media_concat", "marketplace_standard");
  concat.inlineInputJSON = json::dump({{"container", "mp4"}, {"segments", segments}});
  concat.resultPutURL = ResultUploads::url(coordinator_, "concat-1");
  auto joiner = std::make_shared<MediaConcatRunner>(io_.get_executor());
  run(joiner->prepare(concat));
  const RunnerResult joined = run(joiner->execute(noProgress));
  // With a resultPutURL the joined file is reported by URI alone, and no inline result goes with
  // it.
  EXPECT_EQ(joined.resultURI, "bridge://result-concat-1");
  EXPECT_FALSE(joined.inlineResultJSON);
  const auto joinedBytes = uploads_.body("concat-1");
  ASSERT_TRUE(joinedBytes);
  std::ofstream(dir_ / "joined.mp4", std::ios::binary) << *joinedBytes;
  // Compares frames, not file bytes, since the joined container may be laid out differently from
  // the source. Joining in the listed order 2, 0, 1, or losing a frame at a cut, would make the
  // hashes differ.
  EXPECT_EQ(media::testing::frameHashes(dir_ / "joined.mp4"), media::testing::frameHashes(source));
  EXPECT_EQ(media::testing::ffprobe(dir_ / "joined.mp4").audioCodec, "aac");
}

}  // namespace video_job
}  // namespace tolvane::testing
