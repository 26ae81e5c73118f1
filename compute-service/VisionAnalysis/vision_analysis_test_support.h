// Pictures and videos the vision analysis tests draw, with what is known
// about them independently of the code under test: the text of a QR code
// (OpenCV's QR encoder), the digits of EAN-13 bars (drawn from the
// symbology's own tables), a rectangle's corners, a face made to the
// frontal-face cascade that opencv-data ships, a texture shifted by a known
// amount per frame and a dot on a known parabola. Images come as PNG bytes;
// videos are encoded by the ffmpeg command from PNG frames.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"

namespace tolvane::vision::testing {

// A QR code of `text` on a white border, `modulePixels` per module.
std::string qrPng(const std::string& text, int modulePixels = 6);

// The thirteen digits of the EAN-13 code of twelve digits (its check digit added).
std::string ean13Digits(const std::string& twelveDigits);
// Its bars, `modulePixels` per module, with quiet zones.
std::string ean13Png(const std::string& twelveDigits, int modulePixels = 3);

// A dark filled rectangle with corners (x0, y0) and (x1, y1) (inclusive
// pixels) on a white picture of width x height.
std::string rectanglePng(int width, int height, int x0, int y0, int x1, int y1);

// A grey face of 24 x 24 pixels made, from a drawn oval with eyes and a
// mouth, to pass every stage of opencv-data's frontal-face cascade at its
// own position and one pixel around it; then enlarged `scale` times into the
// middle of a plain picture of side `side`. `faceBox` receives the face's
// square (x, y, side) in pixels.
std::string facePng(int scale, int side, std::array<int, 3>* faceBox = nullptr);

// A video of `frames` frames at `fps` (H.264, lossless) of a smooth random
// texture, each frame moved by (dx, dy) pixels from the last.
void writeShiftedTextureVideo(const std::filesystem::path& file, int width, int height, int frames, int fps, double dx,
                              double dy);

// A dark dot of `radius` pixels on a grey picture, centred at path(t) from
// frame `firstFrame` on (t the frame's time in seconds); the frames before
// show the empty scene.
void writeMovingDotVideo(const std::filesystem::path& file, int width, int height, int frames, int fps, int firstFrame,
                         int radius, const std::function<std::array<double, 2>(double)>& path);

// The contract case `call` raised, or none when it raised nothing of that kind.
template <class Case>
std::optional<Case> contractFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const contracts::KindContractError<Case>& error) {
    return error.kind();
  }
  return std::nullopt;
}

}  // namespace tolvane::vision::testing
