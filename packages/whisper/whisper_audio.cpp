// The front end's pure parts: the window and the mel filter bank.
#include "packages/whisper/whisper_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string_view>

namespace tolvane::whisper {

std::vector<float> hannWindow(int n) {
  std::vector<float> window(static_cast<std::size_t>(std::max(n, 0)));
  // Dividing by n, not n - 1, leaves out the closing zero: for n = 400 the peak is at index 200
  // and index 399 equals index 1. A zero or negative n gives an empty window.
  for (int i = 0; i < n; ++i)
    window[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  return window;
}

namespace {

constexpr double kHzPerMel = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
// Computed, not written as 15: the boundary is 14.999999999999998.
const double kMinLogMel = kMinLogHz / kHzPerMel;

// Linear below 1 kHz, logarithmic from there on, and the two meet at the boundary: 8 kHz gives 15
// + ln(8) / kLogStep, about 45.25 mel.
double hzToMel(double hz) { return hz < kMinLogHz ? hz / kHzPerMel : kMinLogMel + std::log(hz / kMinLogHz) / kLogStep; }
double melToHz(double mel) {
  return mel < kMinLogMel ? kHzPerMel * mel : kMinLogHz * std::exp(kLogStep * (mel - kMinLogMel));
}

}  // namespace

std::vector<float> melFilters(int nMels, int sampleRate, int nFFT) {
  const int bins = nFFT / 2 + 1;
  std::vector<double> binHz(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) binHz[static_cast<std::size_t>(k)] = static_cast<double>(sampleRate) * k / nFFT;
  const double topMel = hzToMel(sampleRate / 2.0);
  // Band i rises from edge i to i + 1 and falls to i + 2, so neighbours overlap and nMels bands
  // need nMels + 2 edges, evenly spaced in mel.
  std::vector<double> edgeHz(static_cast<std::size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) edgeHz[static_cast<std::size_t>(i)] = melToHz(topMel * i / (nMels + 1));

  std::vector<float> bank(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins));
  for (int i = 0; i < nMels; ++i) {
    const double lo = edgeHz[static_cast<std::size_t>(i)], mid = edgeHz[static_cast<std::size_t>(i) + 1],
                 hi = edgeHz[static_cast<std::size_t>(i) + 2];
    // Height 2 / (hi - lo) over a base of hi - lo gives each triangle an area of 1 in Hz, so wide
    // high bands do not outweigh narrow low ones.
    const double norm = 2.0 / (hi - lo);
    for (int k = 0; k < bins; ++k) {
      const double f = binHz[static_cast<std::size_t>(k)];
      // The smaller of the two slopes is the triangle. Outside lo .. hi one of them is negative,
      // and the outer max turns that into 0.
      const double weight = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      bank[static_cast<std::size_t>(i) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(k)] =
          static_cast<float>(weight * norm);
    }
  }
  return bank;
}

}  // namespace tolvane::whisper
