/*
 * Makes the pictures and videos that the vision tests feed to the workers, each with content known
 * in advance: codes, a rectangle, a face, a shifting texture and a moving dot. Still pictures are
 * drawn as OpenCV matrices and returned as PNG bytes; videos are drawn frame by frame through a
 * callback, saved as numbered PNG files and encoded by ffmpeg. The face is not a photograph: a
 * rough drawing is adjusted pixel by pixel until the installed frontal-face cascade, evaluated
 * here, accepts it. Failures to encode, read the cascade or reach a face are thrown as exceptions.
 */
#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <random>
#include <stdexcept>
#include <vector>

#include "compute-service/VisionAnalysis/vision_analysis_worker.h"
#include "platform/media/media_test_support.h"

namespace tolvane::vision::testing {
namespace {

namespace fs = std::filesystem;

std::string png(const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(".png", image, bytes)) throw std::runtime_error("PNG encoding failed");
  return std::string(bytes.begin(), bytes.end());
}

// ---- EAN-13: the left digits' odd (L) and even (G) patterns, the right (R) ones,
// and the parity of the left six chosen by the first digit.
constexpr const char* kL[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                "0110001", "0101111", "0111011", "0110111", "0001011"};
constexpr const char* kG[10] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                "0111001", "0000101", "0010001", "0001001", "0010111"};
// Each pattern is the complement of the one in kL and the mirror image of the one in kG, so the
// three tables must stay consistent with each other.
constexpr const char* kR[10] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                "1001110", "1010000", "1000100", "1001000", "1110100"};
// The first digit has no bars of its own; it is carried only by this choice. A leading 4, for
// example, draws the next six digits as L, G, L, L, G, G.
constexpr const char* kParity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                     "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};

// ---- the frontal-face cascade, read and evaluated as the detector does on one window.
struct Rect {
  int x, y, w, h;
  double weight;
};
// One split: feature is an index into Cascade::features, and the normalised feature value picks
// left when it is below threshold and right otherwise.
struct Stump {
  int feature;
  double threshold, left, right;
};
// A stage passes when the chosen leaf values of its stumps add up to at least threshold.
struct Stage {
  double threshold;
  std::vector<Stump> stumps;
};
struct Cascade {
  int width = 0, height = 0;
  std::vector<Stage> stages;
  std::vector<std::vector<Rect>> features;
};

// Expects weak classifiers with a single split: the feature index and threshold are taken from
// positions 2 and 3 of the node list, and the two leaves follow as left and right. The file nodes
// refer to storage, so everything needed is copied into the plain structs before it goes out of
// scope.
Cascade readCascade() {
  cv::FileStorage storage(faceCascadePath(), cv::FileStorage::READ);
  if (!storage.isOpened()) throw std::runtime_error("the frontal-face cascade of opencv-data is missing");
  const cv::FileNode root = storage["cascade"];
  Cascade cascade;
  cascade.width = static_cast<int>(root["width"]);
  cascade.height = static_cast<int>(root["height"]);
  for (const cv::FileNode& stage : root["stages"]) {
    Stage s{static_cast<double>(stage["stageThreshold"]), {}};
    for (const cv::FileNode& weak : stage["weakClassifiers"]) {
      std::vector<double> nodes, leaves;
      weak["internalNodes"] >> nodes;
      weak["leafValues"] >> leaves;
      s.stumps.push_back({static_cast<int>(nodes[2]), nodes[3], leaves[0], leaves[1]});
    }
    cascade.stages.push_back(std::move(s));
  }
  for (const cv::FileNode& feature : root["features"]) {
    std::vector<Rect> rects;
    for (const cv::FileNode& r : feature["rects"]) {
      std::vector<double> v;
      r >> v;
      rects.push_back({static_cast<int>(v.at(0)), static_cast<int>(v.at(1)), static_cast<int>(v.at(2)),
                       static_cast<int>(v.at(3)), v.at(4)});
    }
    cascade.features.push_back(std::move(rects));
  }
  return cascade;
}

// How far each stage's sum falls short of its threshold plus `margin` on the
// window at (ox, oy) of `image` (CV_64F): zero when every stage passes.
double shortfall(const Cascade& c, const cv::Mat& image, int ox, int oy, double margin) {
  cv::Mat window = image(cv::Rect(ox, oy, c.width, c.height));
  cv::Mat sum, squares;
  cv::integral(window, sum, squares, CV_64F, CV_64F);
  // Integral images have one more row and column than the window, so the corners at x + w and y +
  // h stay valid up to the window's far edge, and each rectangle sum costs four reads.
  auto area = [&](const cv::Mat& s, int x, int y, int w, int h) {
    return s.at<double>(y, x) - s.at<double>(y, x + w) - s.at<double>(y + h, x) + s.at<double>(y + h, x + w);
  };
  // The detector normalises by the deviation over the window less a one-pixel border.
  const int nx = 1, ny = 1, nw = c.width - 2, nh = c.height - 2;
  const double n = static_cast<double>(nw) * nh;
  const double s1 = area(sum, nx, ny, nw, nh), s2 = area(squares, nx, ny, nw, nh);
  // This is n squared times the variance, so its root is n times the standard deviation, and
  // dividing by it also removes the window's area. A flat window gives zero, and rounding could
  // give slightly less; 1 then stands in to avoid a division by zero.
  double deviation = n * s2 - s1 * s1;
  deviation = deviation > 0 ? std::sqrt(deviation) : 1;
  double total = 0;
  for (const Stage& stage : c.stages) {
    double stageSum = 0;
    for (const Stump& stump : stage.stumps) {
      double value = 0;
      for (const Rect& r : c.features[static_cast<std::size_t>(stump.feature)])
        value += r.weight * area(sum, r.x, r.y, r.w, r.h);
      stageSum += value / deviation < stump.threshold ? stump.left : stump.right;
    }
    // Surplus is cut off at zero so that a strong stage cannot hide a weak one. With a threshold
    // of 5 and a margin of 0.3, a sum of 4.9 adds 0.4 and a sum of 6 adds nothing. No stage is
    // skipped after a failure, so the total reflects progress in all of them.
    total += std::max(0.0, stage.threshold + margin - stageSum);
  }
  return total;
}

// Frame i is shown at i / fps seconds. The frames go to a directory named after the video's stem,
// so dot.mp4 uses dot-frames beside it, and that directory is removed once ffmpeg has read it.
void writeFrames(const fs::path& file, int frames, int fps, const std::function<cv::Mat(int)>& frame) {
  const fs::path directory = file.parent_path() / (file.stem().string() + "-frames");
  fs::create_directories(directory);
  for (int i = 0; i < frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.png", i);
    if (!cv::imwrite((directory / name).string(), frame(i))) throw std::runtime_error("frame not written");
  }
  // A quantiser of 0 makes x264 lossless and yuv444p keeps full colour resolution, so the decoded
  // frames stay close to the drawn ones and measured motion is not blurred by compression.
  media::testing::run({"ffmpeg", "-loglevel", "error", "-y", "-framerate", std::to_string(fps), "-i",
                       (directory / "f%04d.png").string(), "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p",
                       file.string()});
  fs::remove_all(directory);
}

}  // namespace

std::string qrPng(const std::string& text, int modulePixels) {
  cv::Mat code;
  cv::QRCodeEncoder::create()->encode(text, code);
  cv::Mat large;
  // The encoder draws one pixel per module. Nearest-neighbour scaling repeats those pixels and
  // keeps the edges hard, and the white border then adds four modules on each side.
  cv::resize(code, large, cv::Size(), modulePixels, modulePixels, cv::INTER_NEAREST);
  cv::Mat framed;
  cv::copyMakeBorder(large, framed, 4 * modulePixels, 4 * modulePixels, 4 * modulePixels, 4 * modulePixels,
                     cv::BORDER_CONSTANT, cv::Scalar(255));
  return png(framed);
}

// Takes exactly twelve decimal digits and appends the check digit, with weights 1 and 3
// alternating from the left. For 123456789012 the sum is 92, so the digit is 8. The outer
// remainder turns 10 into 0 when the sum is already a multiple of ten.
std::string ean13Digits(const std::string& twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string ean13Png(const std::string& twelve, int modulePixels) {
  const std::string digits = ean13Digits(twelve);
  std::string modules = "101";
  const char* parity = kParity[digits[0] - '0'];
  for (int i = 1; i <= 6; ++i) modules += (parity[i - 1] == 'L' ? kL : kG)[digits[i] - '0'];
  modules += "01010";
  for (int i = 7; i <= 12; ++i) modules += kR[digits[i] - '0'];
  modules += "101";
  const int quiet = 11;
  // The symbol has 3 + 42 + 5 + 42 + 3 = 95 modules, and with 11 blank modules on each side the
  // picture is 117 modules wide. It is 30 modules high, with the bars covering the middle 20.
  const int width = (static_cast<int>(modules.size()) + 2 * quiet) * modulePixels;
  cv::Mat bars(60 * modulePixels / 2, width, CV_8UC1, cv::Scalar(255));
  for (std::size_t m = 0; m < modules.size(); ++m)
    if (modules[m] == '1')
      bars(cv::Rect((quiet + static_cast<int>(m)) * modulePixels, 5 * modulePixels, modulePixels,
                    bars.rows - 10 * modulePixels)) = 0;
  return png(bars);
}

std::string rectanglePng(int width, int height, int x0, int y0, int x1, int y1) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  // OpenCV includes both corners in the filled area, so the rectangle is x1 - x0 + 1 pixels wide
  // and y1 - y0 + 1 high.
  cv::rectangle(picture, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar(40, 40, 40), cv::FILLED);
  return png(picture);
}

std::string facePng(int scale, int side, std::array<int, 3>* faceBox) {
  const Cascade cascade = readCascade();
  // A canvas one pixel larger than the window on every side, so the windows
  // one pixel off the face are held to the cascade too.
  const int w = cascade.width + 2, h = cascade.height + 2;
  cv::Mat drawn(h, w, CV_8UC1, cv::Scalar(110));
  cv::ellipse(drawn, cv::Point(w / 2, h / 2 + 1), cv::Size(9, 11), 0, 0, 360, cv::Scalar(190), cv::FILLED);
  cv::circle(drawn, cv::Point(w / 2 - 4, h / 2 - 2), 2, cv::Scalar(40), cv::FILLED);
  cv::circle(drawn, cv::Point(w / 2 + 4, h / 2 - 2), 2, cv::Scalar(40), cv::FILLED);
  cv::line(drawn, cv::Point(w / 2 - 3, h / 2 + 6), cv::Point(w / 2 + 3, h / 2 + 6), cv::Scalar(60), 1);
  cv::Mat face;
  drawn.convertTo(face, CV_64F);
  // Window positions on the canvas: the centred one first, then its four neighbours one pixel
  // away. The largest offset, 2, still fits because the canvas is two pixels larger than the
  // window.
  const int offsets[5][2] = {{1, 1}, {0, 1}, {2, 1}, {1, 0}, {1, 2}};
  const double margin = 0.3;
  auto objective = [&] {
    double total = 0;
    for (const auto& o : offsets) total += shortfall(cascade, face, o[0], o[1], margin);
    return total;
  };
  // Coordinate ascent on the pixels until every window passes every stage with the margin.
  double best = objective();
  for (int sweep = 0; sweep < 60 && best > 0; ++sweep) {
    for (int y = 0; y < h && best > 0; ++y) {
      for (int x = 0; x < w && best > 0; ++x) {
        // A reference into face, so each trial value is seen by objective() at once. The pixel
        // must be set to chosen after the trials, or the last step tried would remain.
        double& pixel = face.at<double>(y, x);
        const double kept = pixel;
        double chosen = kept;
        // The steps all start from the kept value, and only a strict improvement is taken, so the
        // best total never rises. There is no randomness: the same cascade gives the same face.
        for (const double step : {-48.0, 48.0, -16.0, 16.0}) {
          pixel = std::clamp(kept + step, 0.0, 255.0);
          const double value = objective();
          if (value < best) {
            best = value;
            chosen = pixel;
          }
        }
        pixel = chosen;
      }
    }
  }
  if (best > 0) throw std::runtime_error("no face could be made to the cascade");
  cv::Mat patch;
  // Nothing is lost here: the drawing starts from whole numbers, and the steps and the clamp keep
  // them whole and within 0 to 255.
  face.convertTo(patch, CV_8UC1);
  cv::Mat large;
  cv::resize(patch, large, cv::Size(), scale, scale, cv::INTER_NEAREST);
  cv::Mat picture(side, side, CV_8UC1, cv::Scalar(110));
  // The picture must hold the scaled canvas, (cascade.width + 2) * scale pixels across, or the
  // copy falls outside it and OpenCV throws. The reported box leaves out the canvas's one-pixel
  // rim, now scale pixels wide, and holds left, top and side length.
  const int at = (side - large.cols) / 2;
  large.copyTo(picture(cv::Rect(at, at, large.cols, large.rows)));
  if (faceBox) *faceBox = {at + scale, at + scale, cascade.width * scale};
  cv::Mat rgb;
  cv::cvtColor(picture, rgb, cv::COLOR_GRAY2BGR);
  return png(rgb);
}

void writeShiftedTextureVideo(const fs::path& file, int width, int height, int frames, int fps, double dx, double dy) {
  // A texture large enough that every shifted frame is cut from inside it.
  const int margin = static_cast<int>(std::ceil((std::abs(dx) + std::abs(dy)) * frames)) + 8;
  cv::Mat noise(height + 2 * margin, width + 2 * margin, CV_32F);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(0, 255);
  for (int y = 0; y < noise.rows; ++y)
    for (int x = 0; x < noise.cols; ++x) noise.at<float>(y, x) = uniform(random);
  // The blur turns single-pixel noise into smooth patches but pulls the values towards their mean,
  // so the stretch back to 0 to 255 has to come after it.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  writeFrames(file, frames, fps, [&](int i) {
    // Content moving by (dx, dy) means the window onto it moving by (-dx, -dy).
    cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -(margin - dx * i), 0, 1, -(margin - dy * i));
    cv::Mat frame;
    cv::warpAffine(noise, frame, shift, cv::Size(width, height), cv::INTER_CUBIC);
    cv::Mat gray, rgb;
    frame.convertTo(gray, CV_8U);
    cv::cvtColor(gray, rgb, cv::COLOR_GRAY2BGR);
    return rgb;
  });
}

void writeMovingDotVideo(const fs::path& file, int width, int height, int frames, int fps, int firstFrame, int radius,
                         const std::function<std::array<double, 2>(double)>& path) {
  writeFrames(file, frames, fps, [&](int i) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(150, 150, 150));
    if (i >= firstFrame) {
      // Time counts from the start of the video, not from firstFrame, so the dot enters part of
      // the way along its path.
      const auto [x, y] = path(static_cast<double>(i) / fps);
      // The last argument, 4, means that centre and radius are given in sixteenths of a pixel, so
      // the dot can move by less than a pixel between frames: y = 170.4 becomes 2726, which is
      // 170.375.
      cv::circle(frame, cv::Point(static_cast<int>(std::lround(x * 16)), static_cast<int>(std::lround(y * 16))),
                 radius * 16, cv::Scalar(30, 30, 30), cv::FILLED, cv::LINE_AA, 4);
    }
    return frame;
  });
}

}  // namespace tolvane::vision::testing
