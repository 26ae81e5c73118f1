/*
 * Measures motion in a video in two ways and reports it as JSON. The optical-flow worker samples
 * frames at an interval, computes dense flow between each frame and the one before, and averages
 * it over a grid. The trajectory worker reads frames in sequence, finds moving blobs against a
 * learnt background, links their centres into tracks and fits a parabola to each. Both carry state
 * from frame to frame, so frames must arrive in time order. A media timeout passes through
 * unchanged, while other media errors become contract errors or, during the trajectory loop, end
 * the reading.
 */
#include "compute-service/VisionAnalysis/video_motion_workers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/video/tracking.hpp>

#include "compute-service/Media/video_workers.h"
#include "compute-service/VisionAnalysis/gray_picture.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/media/media_file.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane::vision {
namespace {

namespace fs = std::filesystem;
using json::Json;
using media::MediaError;

// A null token means the job cannot be cancelled.
void checkCancelled(const exec::CancelToken* cancel) {
  if (cancel != nullptr && cancel->isCancelled()) throw exec::CancellationError();
}

double secondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

// ---- trajectories ------------------------------------------------------------------

struct Sample {
  double t = 0;
  cv::Point2d centre;  // pixels of the analysed frame
};

// One followed object: its centres so far and how many frames it was missed.
struct Track {
  // A random UUID given by follow; execute uses it as the key of the stored observation.
  std::string id;
  // Never empty, because follow creates a track with its first sample. observe and the prediction
  // in follow rely on that when they call front() and back().
  std::vector<Sample> samples;
  // Consecutive misses: a match sets it back to 0, and the fourth miss in a row removes the track.
  int missed = 0;
};

// What is kept of a track for the result. It is a copy, so it remains after the track itself has
// been dropped.
struct Observation {
  std::string id;
  double confidence = 0;
  double start = 0;
  double end = 0;
  std::vector<cv::Point2d> points;  // normalised, origin at the top-left
};

// Least-squares a + b t + c t^2 through (t, v); exact for three points.
cv::Vec3d parabola(const std::vector<double>& t, const std::vector<double>& v) {
  // The normal equations of the fit: the matrix sums the products of 1, t and t^2, the right side
  // their products with v. For t = 0, 1, 2 and v = 0, 1, 4 the solution is 0, 0, 1.
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Vec3d rhs(0, 0, 0);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double p[3] = {1, t[i], t[i] * t[i]};
    for (int r = 0; r < 3; ++r) {
      rhs[r] += p[r] * v[i];
      for (int c = 0; c < 3; ++c) normal(r, c) += p[r] * p[c];
    }
  }
  cv::Vec3d coefficients(0, 0, 0);
  // SVD also gives an answer when the matrix is singular, as with fewer than three distinct times,
  // where the curve is not fully determined.
  cv::solve(normal, rhs, coefficients, cv::DECOMP_SVD);
  return coefficients;
}

// The track as a parabola in time: its centres projected onto the fitted
// path, and a confidence of exp(-(rms / 2 px)^2) from the distances of the
// centres to it, so centres within a pixel of the curve score above 0.9.
Observation observe(const Track& track, const cv::Size& frame) {
  std::vector<double> t, x, y;
  // Times are counted from the first sample to keep the sums small. An hour into a video, t^4
  // would be about 1.7e14 beside a 1 in the same matrix.
  const double t0 = track.samples.front().t;
  for (const Sample& s : track.samples) {
    t.push_back(s.t - t0);
    x.push_back(s.centre.x);
    y.push_back(s.centre.y);
  }
  const cv::Vec3d fx = parabola(t, x), fy = parabola(t, y);
  double squares = 0;
  Observation o;
  o.id = track.id;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double px = fx[0] + fx[1] * t[i] + fx[2] * t[i] * t[i];
    const double py = fy[0] + fy[1] * t[i] + fy[2] * t[i] * t[i];
    squares += (px - x[i]) * (px - x[i]) + (py - y[i]) * (py - y[i]);
    // The reported points lie on the fitted curve, not at the measured centres. They are not
    // clamped, so a fit that overshoots near an edge can fall slightly outside 0..1.
    o.points.emplace_back(px / frame.width, py / frame.height);
  }
  const double rms = std::sqrt(squares / static_cast<double>(t.size()));
  // An rms of 0.5 pixels gives exp(-0.0625), about 0.94; 1 pixel gives 0.78 and 2 pixels 0.37.
  // Three samples at distinct times fit exactly and score about 1, however the object moved.
  o.confidence = std::exp(-(rms / 2) * (rms / 2));
  o.start = t0;
  o.end = track.samples.back().t;
  return o;
}

// The centres of the moving blobs of one frame: the background model's
// foreground, opened to drop single-pixel noise; blobs over a tenth of the
// frame are lighting changes, not objects.
std::vector<cv::Point2d> movingCentres(cv::BackgroundSubtractor& background, const cv::Mat& gray) {
  cv::Mat mask;
  // apply both returns the mask and updates the model, so it must run once for each frame, in
  // order.
  background.apply(gray, mask);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
  std::vector<std::vector<cv::Point>> contours;
  // Only outer contours are taken, so a hole in a blob does not add a centre of its own.
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Point2d> centres;
  // For a frame of 480 x 360 this is 17,280 pixels.
  const double largest = 0.1 * static_cast<double>(gray.total());
  for (const auto& contour : contours) {
    const cv::Moments m = cv::moments(contour);
    // m00 is the area inside the contour, which runs through pixel centres: a solid 3 x 3 block
    // has area 4 and is just kept. The lower limit also keeps zero-area contours away from the
    // divisions below.
    if (m.m00 < 4 || m.m00 > largest) continue;
    centres.emplace_back(m.m10 / m.m00, m.m01 / m.m00);
  }
  return centres;
}

// Each centre joins the nearest track whose predicted position (its last
// centre moved on by its last step) lies within the gate, nearest pairs
// first; the others start tracks of their own.
void follow(std::vector<Track>& tracks, const std::vector<cv::Point2d>& centres, double t, double gate) {
  // A possible match of a track with a centre, held by index into the two vectors.
  struct Pair {
    double distance;
    std::size_t track, centre;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& s = tracks[i].samples;
    cv::Point2d predicted = s.back().centre;
    // Assumes the last step repeats: centres at x = 10 and then 14 predict 18. A track with one
    // sample is expected to stay where it is.
    if (s.size() >= 2) predicted += s.back().centre - s[s.size() - 2].centre;
    for (std::size_t j = 0; j < centres.size(); ++j) {
      const double d = cv::norm(centres[j] - predicted);
      if (d <= gate) pairs.push_back({d, i, j});
    }
  }
  // The stable sort keeps pairs of equal distance in track order, so the matching does not depend
  // on the sort's implementation.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
  std::vector<bool> trackTaken(tracks.size()), centreTaken(centres.size());
  for (const Pair& p : pairs) {
    // Taking pairs from the nearest up and skipping used ones gives each track at most one centre
    // and each centre at most one track.
    if (trackTaken[p.track] || centreTaken[p.centre]) continue;
    trackTaken[p.track] = centreTaken[p.centre] = true;
    tracks[p.track].samples.push_back({t, centres[p.centre]});
    tracks[p.track].missed = 0;
  }
  // This must run before the erase below, because trackTaken is indexed by the positions the
  // tracks had when the pairs were made.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!trackTaken[i]) ++tracks[i].missed;
  std::erase_if(tracks, [](const Track& track) { return track.missed > 3; });
  // New tracks are added last, so they are neither matched nor counted as missed in the frame that
  // creates them.
  for (std::size_t j = 0; j < centres.size(); ++j)
    if (!centreTaken[j]) tracks.push_back({Uuid::random().uppercase(), {{t, centres[j]}}, 0});
}

// malformed is expected to throw, as both callers' lambdas do by raising their own error type; if
// it returned, the rejected text would be handed back. A text of exactly cap bytes is accepted.
std::string encoded(const Json& document, std::size_t cap, const std::function<void()>& malformed) {
  std::string bytes = json::dump(document);
  if (bytes.size() > cap || !unicode::isValidUtf8(bytes)) malformed();
  return bytes;
}

}  // namespace

// NaN and infinity become 0, since JSON has no number for them. For 1.23456 and 3 decimals,
// 1234.56 rounds to 1235 and gives 1.235.
double roundedTo(double value, int decimals) {
  if (!std::isfinite(value)) return 0;
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// ---- optical flow ----------------------------------------------------------------

std::optional<std::vector<float>> SystemVisionOpticalFlowWorker::flow(const media::Image& from, const media::Image& to) {
  // Flow needs two frames of one size. A mismatch or an empty frame yields no field, and execute
  // then leaves that pair out.
  if (from.width != to.width || from.height != to.height || from.width < 1 || from.height < 1) return std::nullopt;
  const cv::Mat a = grayOf(from), b = grayOf(to);
  cv::Mat field;
  // A new DIS object for each pair, so nothing carries over from earlier pairs.
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(a, b, field);
  // The copy below reads the matrix as one run of floats, which holds only for two float channels
  // without gaps between rows.
  if (field.type() != CV_32FC2 || !field.isContinuous()) return std::nullopt;
  const auto* begin = field.ptr<float>();
  // total() counts pixels, and each has two floats, dx and dy. This interleaved row-by-row layout
  // is the one summary reads.
  return std::vector<float>(begin, begin + field.total() * 2);
}

// Averages the flow vectors over grid x grid cells and the magnitudes over the whole frame.
// Returns nothing when the sizes do not agree or no vector is finite.
std::optional<Json> SystemVisionOpticalFlowWorker::summary(const std::vector<float>& field, std::int64_t width,
                                                           std::int64_t height, double fromTime, double toTime,
                                                           std::int64_t grid) {
  if (width < 1 || height < 1 || grid < 1 || field.size() != static_cast<std::size_t>(width * height * 2))
    return std::nullopt;
  const std::size_t cells = static_cast<std::size_t>(grid * grid);
  std::vector<double> sumX(cells), sumY(cells);
  std::vector<std::int64_t> count(cells);
  std::int64_t n = 0;
  double magnitudes = 0, largest = 0;
  for (std::int64_t y = 0; y < height; ++y) {
    // Integer division spreads the pixel rows evenly: with height 360 and grid 16, y = 22 gives
    // 352 / 360 = 0 and y = 23 gives 368 / 360 = 1.
    const std::int64_t row = std::min(grid * y / height, grid - 1);
    const float* pixel = field.data() + y * width * 2;
    for (std::int64_t x = 0; x < width; ++x, pixel += 2) {
      const double dx = pixel[0], dy = pixel[1];
      // A vector that is not finite is left out of the sums and the counts, so it cannot spoil the
      // means.
      if (!std::isfinite(dx) || !std::isfinite(dy)) continue;
      const std::int64_t column = std::min(grid * x / width, grid - 1);
      const std::size_t cell = static_cast<std::size_t>(row * grid + column);
      sumX[cell] += dx;
      sumY[cell] += dy;
      ++count[cell];
      ++n;
      const double magnitude = std::sqrt(dx * dx + dy * dy);
      magnitudes += magnitude;
      largest = std::max(largest, magnitude);
    }
  }
  if (n == 0) return std::nullopt;
  Json rows = Json::array();
  for (std::int64_t r = 0; r < grid; ++r) {
    Json row = Json::array();
    for (std::int64_t c = 0; c < grid; ++c) {
      const std::size_t cell = static_cast<std::size_t>(r * grid + c);
      // A cell without vectors, as when the grid is finer than the frame, divides by 1 and reports
      // 0, 0.
      const double k = static_cast<double>(std::max<std::int64_t>(count[cell], 1));
      row.push_back(Json::array({roundedTo(sumX[cell] / k, 3), roundedTo(sumY[cell] / k, 3)}));
    }
    rows.push_back(std::move(row));
  }
  // The mean magnitude averages the lengths of the vectors, so opposite motions do not cancel in
  // it as they do in a cell: (3, 4) and (-3, -4) average to a zero vector but to a magnitude of 5.
  return Json{{"t_from", roundedTo(fromTime, 3)},
              {"t_to", roundedTo(toTime, 3)},
              {"mean_magnitude", roundedTo(magnitudes / static_cast<double>(n), 3)},
              {"max_magnitude", roundedTo(largest, 3)},
              {"grid", std::move(rows)}};
}

SystemVisionOpticalFlowWorker::Result SystemVisionOpticalFlowWorker::execute(const XPCVisionOpticalFlowRequest& request,
                                                                             const fs::path& input,
                                                                             const exec::Clock& clock,
                                                                             const exec::CancelToken* cancel) {
  using Error = XPCVisionOpticalFlowContractError;
  const auto start = clock.monotonicNow();
  double duration = 0;
  try {
    duration = video::VisionVideoFrameSampler::duration(input, clock);
  } catch (const MediaError& error) {
    // A timeout keeps its own error, so the caller can tell a slow job from a file that cannot be
    // read.
    if (error.kind() == MediaError::Kind::timedOut) throw;
    contracts::raise(Error::invalidInput);
  }
  // Written as a negation so that NaN is refused too.
  if (!(duration > 0) || !std::isfinite(duration)) contracts::raise(Error::invalidInput);

  Json pairs = Json::array();
  std::int64_t frames = 0;
  // The previous sampled frame with its time; empty until the first frame has been seen.
  std::optional<std::pair<double, media::Image>> earlier;
  try {
    video::VisionVideoFrameSampler::forEachFrame(
        input, duration, request.sampleIntervalSeconds, kMaximumSampleIndex,
        [&](double t, const media::Image& image) {
          // Counts sampled frames whether or not their flow succeeds, so n frames give at most n -
          // 1 pairs.
          ++frames;
          if (earlier) {
            if (const auto field = flow(earlier->second, image))
              if (auto summarised = summary(*field, image.width, image.height, earlier->first, t, request.gridSize))
                pairs.push_back(std::move(*summarised));
          }
          // Replaced only after the pair has been summarised, and with a copy, because the image
          // is passed by reference for the callback.
          earlier.emplace(t, image);
        },
        clock, cancel);
  } catch (const MediaError& error) {
    if (error.kind() == MediaError::Kind::timedOut) throw;
    contracts::raise(Error::invalidInput);
  }
  if (frames == 0) contracts::raise(Error::invalidInput);
  // A single frame is a valid result with no pairs, but two or more frames without one usable pair
  // are an error.
  if (frames >= 2 && pairs.empty()) contracts::raise(Error::malformedResponse);

  const Json document = {{"object", "vision.optical_flow.result"},
                         {"engine", kEngine},
                         {"pairs", std::move(pairs)},
                         {"frames_analyzed", frames},
                         {"usage", {{"minutes", duration / 60}}}};
  Result result;
  result.inlineResultJSON = encoded(document, kMaxResultBytes, [] { contracts::raise(Error::malformedResponse); });
  result.durationSeconds = secondsSince(clock, start);
  result.videoSeconds = duration;
  result.framesAnalyzed = frames;
  return result;
}

// ---- trajectories ------------------------------------------------------------------

SystemVisionTrajectoryWorker::Result SystemVisionTrajectoryWorker::execute(const XPCVisionTrajectoryRequest& request,
                                                                           const fs::path& input,
                                                                           const exec::Clock& clock,
                                                                           const exec::CancelToken* cancel) {
  using Error = XPCVisionTrajectoryContractError;
  const auto start = clock.monotonicNow();
  // Optional so that it can be opened inside the try block and still be used after it.
  std::optional<media::FrameReader> reader;
  try {
    reader.emplace(input, video::jobLimits(), clock, cancel);
  } catch (const MediaError& error) {
    if (error.kind() == MediaError::Kind::timedOut) throw;
    contracts::raise(Error::invalidInput);
  }
  const double duration = reader->info().durationSeconds;
  if (!(duration > 0) || !std::isfinite(duration)) contracts::raise(Error::invalidInput);

  // A short memory, so an object's first place (learnt as background while
  // it stood there) fades within about a second.
  cv::Ptr<cv::BackgroundSubtractorMOG2> background = cv::createBackgroundSubtractorMOG2(30, 25, false);
  // The tracks still being followed; follow adds and removes entries on each frame after the
  // first.
  std::vector<Track> tracks;
  // The latest accepted observation of each track, kept after the track is dropped. The map is
  // sorted by random ids, so order records the sequence separately.
  std::map<std::string, Observation> table;
  std::vector<std::string> order;  // ids in the order they were first stored
  std::int64_t analysed = 0;
  bool capped = false;
  const auto minimumLength = static_cast<std::size_t>(request.trajectoryLength);
  for (;;) {
    checkCancelled(cancel);
    std::optional<media::FrameReader::TimedImage> frame;
    try {
      frame = reader->nextFrame(kMaximumSide, kMaximumSide);
    } catch (const MediaError& error) {
      if (error.kind() == MediaError::Kind::timedOut) throw;
      // A read error in the middle ends the video there and keeps what was found. If even the
      // first frame fails, analysed is 0 and the job is refused below.
      break;
    }
    if (!frame) break;
    // Tested after a further frame has been read, so a video of exactly kMaxFrames frames is not
    // marked as capped.
    if (analysed >= kMaxFrames) {
      capped = true;
      break;
    }
    ++analysed;
    const cv::Mat gray = grayOf(frame->image);
    const std::vector<cv::Point2d> centres = movingCentres(*background, gray);
    if (analysed == 1) continue;  // the first frame only seeds the background
    // Distances scale with the frame: at 480 x 360 the diagonal is 600 pixels, so the gate is 48
    // and the smallest displacement that counts is 12.
    const double diagonal = std::hypot(gray.cols, gray.rows);
    follow(tracks, centres, frame->seconds, 0.08 * diagonal);
    for (const Track& track : tracks) {
      // Only tracks extended by this frame are fitted again; a missed one has no new sample.
      if (track.missed != 0 || track.samples.size() < minimumLength) continue;
      // A path must go somewhere: a standing blob (a fading ghost, a
      // flicker) is not a trajectory.
      if (cv::norm(track.samples.back().centre - track.samples.front().centre) < 0.02 * diagonal) continue;
      Observation observation = observe(track, gray.size());
      const auto stored = table.find(observation.id);
      if (stored == table.end()) {
        order.push_back(observation.id);
        table.emplace(observation.id, std::move(observation));
      } else if (observation.points.size() >= stored->second.points.size()) {
        // Samples are only ever added, so the newer observation covers at least as much of the
        // path. A track that returns near its start is skipped above and keeps the observation
        // stored before.
        stored->second = std::move(observation);
      }
    }
  }
  if (analysed == 0) contracts::raise(Error::malformedResponse);

  // Pointers into table, which must therefore not change until the JSON has been built.
  std::vector<const Observation*> selected;
  for (const std::string& id : order) {
    const Observation& o = table.at(id);
    if (o.confidence >= request.minimumConfidence) selected.push_back(&o);
  }
  // Sorted by start time; tracks that start together stay in the order they were first stored.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Observation* a, const Observation* b) { return a->start < b->start; });
  Json trajectories = Json::array();
  for (const Observation* o : selected) {
    Json points = Json::array();
    for (const cv::Point2d& p : sampled(o->points, kMaxPoints))
      points.push_back(Json::array({roundedTo(p.x, 4), roundedTo(p.y, 4)}));
    trajectories.push_back({{"id", o->id},
                            {"confidence", roundedTo(o->confidence, 4)},
                            {"start_seconds", roundedTo(o->start, 3)},
                            {"end_seconds", roundedTo(o->end, 3)},
                            {"points", std::move(points)}});
  }
  Json document = {{"object", "vision.trajectory.result"},
                   {"engine", kEngine},
                   {"trajectories", std::move(trajectories)},
                   {"frames_analyzed", analysed},
                   {"note", kNote},
                   {"usage", {{"minutes", duration / 60}}}};
  // The key is present only when frames were left out, so its absence means the cap was not
  // reached.
  if (capped) document["frames_capped"] = true;
  Result result;
  result.inlineResultJSON = encoded(document, kMaxResultBytes, [] { contracts::raise(Error::malformedResponse); });
  result.durationSeconds = secondsSince(clock, start);
  result.videoSeconds = duration;
  result.framesAnalyzed = analysed;
  return result;
}

}  // namespace tolvane::vision
