// The parts of the video runners that decide from the assignment alone: the
// transcode request, the thumbnail count, the composition's parse, the split
// plan and the concat order. The jobs themselves run in
// app/video_job_end_to_end_test.cpp.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/Runners/media_split_concat_runners.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_video_runners.h"

namespace tolvane {
namespace video_runners_test {

TaskAssignment withInput(const std::string& type, const std::string& inlineJSON) {
  return testing::inlineTask(type, inlineJSON);
}

std::string failureOf(const std::function<void()>& run) { return testing::runnerErrorDetail(run); }

TEST(XPCVTTranscodeRunnerTest, TheRequestComesFromTheAssignmentAlone) {
  // Rows pin how a codec and bitrate are settled. Names are lowercased, codec wins over
  // output_format, and h264 at 3000 stands in when neither is usable, even for text that is not
  // JSON. Numbers are held to the range 250 to 100000, so 100 becomes 250, while the string "900"
  // is not converted and leaves 3000. Fields nested under payload are read too, and an empty
  // resolution passes.
  struct Row {
    const char* input;
    const char* codec;
    std::int64_t bitrate;
  } rows[] = {
      {R"({"codec":"HEVC"})", "hevc", 3000},
      {R"({"output_format":"ProRes"})", "prores", 3000},
      {R"({"codec":"h264","output_format":"prores"})", "h264", 3000},
      {R"({"bitrate_kbps":100})", "h264", 250},
      {R"({"bitrate_kbps":500000})", "h264", 100'000},
      {R"({"bitrate_kbps":"900"})", "h264", 3000},
      {R"({"payload":{"codec":"hevc","bitrate_kbps":1200}})", "hevc", 1200},
      {R"({"resolution":""})", "h264", 3000},
      {R"(not json)", "h264", 3000},
  };
  for (const Row& row : rows) {
    const XPCVTTranscodeRequest request = XPCVTTranscodeRunner::request(withInput("vt_transcode", row.input));
    EXPECT_EQ(request.codec, row.codec) << row.input;
    EXPECT_EQ(request.bitrateKbps, row.bitrate) << row.input;
    EXPECT_EQ(request.taskID, "task-1");
  }
  try {
    XPCVTTranscodeRunner::request(withInput("vt_transcode", R"({"codec":"AV1"})"));
    ADD_FAILURE() << "av1 accepted";
  } catch (const RunnerError& error) {
    // The codec is reported in its lowercased form, so AV1 in the input reads av1 in the message.
    EXPECT_STREQ(error.what(), "Unsupported codec: av1");
  }
  // A resolution that names a size is refused rather than ignored, so a caller cannot believe it
  // was applied.
  EXPECT_NE(failureOf([] { XPCVTTranscodeRunner::request(withInput("vt_transcode", R"({"resolution":"1920x1080"})")); })
                .find("'resolution' is not yet supported"),
            std::string::npos);
}

TEST(XPCAVThumbnailRunnerTest, TheCountIsClampedToOneToTwenty) {
  // An absent count gives 3, and so does the string "4", which is not converted. A fraction is cut
  // toward zero, 7.9 to 7, and numbers outside the range move to the nearer bound: 0 and -3 to 1,
  // 50 to 20.
  struct Row {
    const char* payload;
    std::int64_t count;
  } rows[] = {{"{}", 3}, {R"({"count":5})", 5}, {R"({"count":0})", 1}, {R"({"count":50})", 20},
              {R"({"count":7.9})", 7}, {R"({"count":"4"})", 3}, {R"({"count":-3})", 1}};
  for (const Row& row : rows) EXPECT_EQ(XPCAVThumbnailRunner::thumbnailCount(json::parse(row.payload)), row.count) << row.payload;
}

TEST(XPCAVComposeRunnerTest, ParsesClipsTrimsAndOutputOptions) {
  const auto [request, clips] = XPCAVComposeRunner::parse(withInput(
      "av_compose",
      R"({"clips":[{"video_b64":"AA","start_seconds":1.5,"end_seconds":4},{"input_uri":"u","end_seconds":"5"}],"output":{"preset":"passthrough","mute":true}})"));
  ASSERT_EQ(request.clips.size(), 2u);
  EXPECT_EQ(request.clips[0].startSeconds, 1.5);
  EXPECT_EQ(request.clips[0].endSeconds, 4.0);
  EXPECT_FALSE(request.clips[1].endSeconds);  // a string is no trim end
  EXPECT_EQ(request.preset, "passthrough");
  EXPECT_TRUE(request.mute);
  EXPECT_EQ(clips.size(), 2u);
  // An output that is not an object falls back to the defaults instead of failing, and a clip with
  // no source at all still passes the parse.
  const auto defaults = XPCAVComposeRunner::parse(withInput("av_compose", R"({"clips":[{}],"output":"x"})")).first;
  EXPECT_EQ(defaults.preset, "high");
  EXPECT_FALSE(defaults.mute);

  // The count message covers no clips, nine clips and a clip that is not an object. A trim is
  // refused when it ends before it starts (3 to 2) or starts too late (1801), and an unknown
  // preset shares that message.
  struct Row {
    const char* input;
    const char* message;
  } rows[] = {
      {R"({"clips":[]})", "input_rejected: av_compose requires 1\u20138 clips"},
      {R"({"clips":[{},{},{},{},{},{},{},{},{}]})", "input_rejected: av_compose requires 1\u20138 clips"},
      {R"({"clips":[1]})", "input_rejected: av_compose requires 1\u20138 clips"},
      {R"({"clips":[{}],"op":"mix"})", "input_rejected: av_compose supports only 'concat'"},
      {R"({"clips":[{"start_seconds":3,"end_seconds":2}]})", "input_rejected: av_compose has invalid clip trim or output options"},
      {R"({"clips":[{"start_seconds":1801}]})", "input_rejected: av_compose has invalid clip trim or output options"},
      {R"({"clips":[{}],"output":{"preset":"low"}})", "input_rejected: av_compose has invalid clip trim or output options"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { XPCAVComposeRunner::parse(withInput("av_compose", row.input)); }), row.message) << row.input;
}

TEST(MediaSplitRunnerTest, ChunksAreEqualAndOverlapByTheSetSeconds) {
  using Range = MediaSplitRunner::ChunkRange;
  const MediaSplitRunner::SplitParams defaults{"video"};
  // The third number of a range is its overlap. 300 seconds make three parts of 100, and each part
  // but the last runs 2 seconds into the next: 0 to 102, 100 to 202, then 200 to 300 with none.
  EXPECT_EQ(MediaSplitRunner::plan(300, defaults), (std::vector<Range>{{0, 102, 2}, {100, 202, 2}, {200, 300, 0}}));
  EXPECT_EQ(MediaSplitRunner::plan(50, defaults), (std::vector<Range>{{0, 50, 0}}));
  // Here the number of chunks stops at 16, so the parts grow instead: 2000 / 16 = 125 seconds
  // each, the first ending at 125 + 2 = 127.
  const auto long16 = MediaSplitRunner::plan(2000, defaults);
  ASSERT_EQ(long16.size(), 16u);
  EXPECT_EQ(long16[0], (Range{0, 127, 2}));
  EXPECT_EQ(long16[1], (Range{125, 252, 2}));
  EXPECT_EQ(long16[15], (Range{1875, 2000, 0}));
  // The larger of target and minimum sets the size; an overlap past the end is cut.
  MediaSplitRunner::SplitParams small{"audio", 30, 60, 50, 16};
  // The size is 60, so 100 seconds need two parts of 50; the overlap of 50 stretches the first to
  // exactly 100.
  EXPECT_EQ(MediaSplitRunner::plan(100, small), (std::vector<Range>{{0, 100, 50}, {50, 100, 0}}));
  // A limit of zero chunks gives an empty plan, while a negative one is an error below.
  MediaSplitRunner::SplitParams none{"video", 120, 60, 2, 0};
  EXPECT_TRUE(MediaSplitRunner::plan(300, none).empty());

  // Refused are a size of zero, a NaN size, a negative chunk limit, and sizes so small that 300 /
  // 1e-300 is finite as a double but far too large for an integer count.
  for (const MediaSplitRunner::SplitParams& bad :
       {MediaSplitRunner::SplitParams{"video", 0, 0, 2, 16}, MediaSplitRunner::SplitParams{"video", std::nan(""), 1, 2, 16},
        MediaSplitRunner::SplitParams{"video", 120, 60, 2, -1}, MediaSplitRunner::SplitParams{"video", 1e-300, 1e-300, 0, 16}})
    EXPECT_EQ(failureOf([&] { MediaSplitRunner::plan(300, bad); }), "media_split: invalid split parameters");
}

TEST(MediaConcatRunnerTest, SegmentsAreOrderedByIndexKeepingTiesInRequestOrder) {
  // Two segments share index 1, so b1 must stay ahead of b2; a sort that is not stable could swap
  // them.
  const auto ordered = MediaConcatRunner::segments(
      R"({"container":"mkv","segments":[{"index":2,"uri":"c"},{"index":0,"uri":"a"},{"index":1,"uri":"b1"},{"index":1,"uri":"b2"}]})");
  std::vector<std::string> uris;
  for (const auto& s : ordered) uris.push_back(s.uri);
  EXPECT_EQ(uris, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(failureOf([] { MediaConcatRunner::segments(R"({"segments":[]})"); }), "media_concat: no segments");
  // A missing segments list is malformed, unlike an empty one, which has its own message. The row
  // with a numeric container also has no segments, and the malformed answer wins there.
  for (const char* bad : {R"({})", R"({"segments":[{"index":"1","uri":"a"}]})", R"({"container":3,"segments":[]})", "[]"})
    EXPECT_NE(failureOf([&] { MediaConcatRunner::segments(bad); }).find("media_concat: invalid concat request"), std::string::npos)
        << bad;
}

}  // namespace video_runners_test
}  // namespace tolvane
