#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nerrin {

// An RGB8 image: width * height * 3 bytes, rows top to bottom, pixels left to
// right, R G B per pixel, no row padding. Consumers check the size they need.
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// Fails with "image bytes do not match its size" unless the image holds
// exactly width * height * 3 bytes; towers call it before reading pixels.
void check_image_bytes(const Image& image);

// What a tower makes of one image: its prompt rows (tokens * text_hidden_size
// floats, token-major) and, for towers that feed decoder layers directly, one
// extra row set per such layer, each exactly as long as `rows`.
struct ImageFeatures {
  std::vector<float> rows;
  std::vector<std::vector<float>> deepstack;
};

// An image tower. Calling order for a user: target_size of the source size
// gives the size to resize to (the engine never resamples), tokens_for of that
// size the number of placeholder tokens, token_grid the grid for decoders
// whose positions follow image grids, encode_features the rows. Geometry
// operations are const and thread-safe; encode/encode_features must not run
// concurrently on one tower. An unaccepted size throws before any work and
// leaves the tower usable.
class VisionEncoder {
 public:
  virtual ~VisionEncoder() = default;

  virtual const char* backend() const = 0;
  virtual std::int32_t image_token_id() const = 0;
  virtual std::int32_t text_hidden_size() const = 0;
  // The only (square) side the tower takes, or 0 when sizes vary.
  virtual std::int32_t fixed_size() const { return 0; }
  virtual std::pair<std::int32_t, std::int32_t> target_size(std::int32_t width, std::int32_t height) const = 0;
  virtual std::int32_t tokens_for(std::int32_t width, std::int32_t height) const = 0;
  // (rows, columns) of the token grid, or (0, 0) when the tower has none.
  virtual std::pair<std::int32_t, std::int32_t> token_grid(std::int32_t width, std::int32_t height) const {
    (void)width;
    (void)height;
    return {0, 0};
  }
  virtual std::vector<float> encode(const Image& image) = 0;
  // Default: the rows of encode, no deepstack sets.
  virtual ImageFeatures encode_features(const Image& image);
  virtual void set_attention_rows(std::int32_t rows) { (void)rows; }

  // The tower of the model in `dir`, or null when its config.json has no
  // "vision_config" object. backend: "auto", "cpu" or "metal"; threads sizes
  // the CPU tower's pool (0: every CPU the process may use).
  static std::unique_ptr<VisionEncoder> load(const std::string& dir, const std::string& backend, unsigned threads);
};

}  // namespace nerrin
