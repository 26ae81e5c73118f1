/*
 * Makes small random RRDB networks for tests and works out by hand what they should output. A
 * Checkpoint is an ordered list of named layers: makeCheckpoint fills it, writeCheckpoint saves it
 * for the code under test, and referenceForward runs the same layers with plain loops over planar
 * Maps. The layer names and channel counts chosen in makeCheckpoint must agree with those that rdb
 * and referenceForward ask for, since layers are found by name and conv rejects a wrong channel
 * count.
 */
#include "compute-service/Upscale/rrdb_test_support.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/array/array_weights.h"

namespace tolvane::upscale::testing {
namespace {

// Planar feature maps: [channel][y][x].
struct Maps {
  int channels = 0, height = 0, width = 0;
  std::vector<double> v;
  // The cast comes first so that the whole product is computed in size_t. With height 2 and width
  // 3, at(1, 1, 2) is (1 * 2 + 1) * 3 + 2 = 11, the last of 12 values.
  double& at(int c, int y, int x) { return v[(static_cast<std::size_t>(c) * height + y) * width + x]; }
  double at(int c, int y, int x) const { return v[(static_cast<std::size_t>(c) * height + y) * width + x]; }
};

Maps zeros(int c, int h, int w) { return {c, h, w, std::vector<double>(static_cast<std::size_t>(c) * h * w)}; }

// A 3x3 convolution with stride 1 and zero padding, so height and width are kept. Maps are planar,
// but the weights are channels-last (out, ky, kx, in).
Maps conv(const Checkpoint::Layer& l, const Maps& x) {
  if (x.channels != l.in) throw std::invalid_argument("channel count");
  Maps out = zeros(l.out, x.height, x.width);
  for (int o = 0; o < l.out; ++o)
    for (int y = 0; y < x.height; ++y)
      for (int xx = 0; xx < x.width; ++xx) {
        double acc = l.bias[o];
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            const int sy = y + ky - 1, sx = xx + kx - 1;
            // Skipping a sample outside the picture is the same as reading zero there. In a corner
            // only 4 of the 9 taps count.
            if (sy < 0 || sy >= x.height || sx < 0 || sx >= x.width) continue;
            const double* w = &l.weight[((static_cast<std::size_t>(o) * 3 + ky) * 3 + kx) * l.in];
            for (int i = 0; i < l.in; ++i) acc += w[i] * x.at(i, sy, sx);
          }
        out.at(o, y, xx) = acc;
      }
  return out;
}

// Leaky ReLU with slope 0.2: for -1 the larger of -1 and -0.2 is -0.2, and positive values pass
// unchanged.
Maps lrelu(Maps m) {
  for (double& v : m.v) v = std::max(v, 0.2 * v);
  return m;
}

// Joins along the channel axis. Channels are the outermost dimension, so appending the buffers is
// enough, provided the parts share one height and width. The list must not be empty.
Maps cat(const std::vector<const Maps*>& parts) {
  Maps out = zeros(0, parts[0]->height, parts[0]->width);
  for (const Maps* p : parts) {
    out.channels += p->channels;
    out.v.insert(out.v.end(), p->v.begin(), p->v.end());
  }
  return out;
}

Maps axpy(double a, const Maps& x, const Maps& y) {
  Maps out = y;
  for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] = a * x.v[i] + y.v[i];
  return out;
}

// Nearest-neighbour doubling: output rows 0 and 1 both read source row 0.
Maps enlarge(const Maps& m) {
  Maps out = zeros(m.channels, m.height * 2, m.width * 2);
  for (int c = 0; c < m.channels; ++c)
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) out.at(c, y, x) = m.at(c, y / 2, x / 2);
  return out;
}

// A dense block: each convolution reads the input followed by the earlier outputs, in that order,
// because the weights are indexed by channel position. The last one has no activation and is added
// to the input at 0.2.
Maps rdb(const Checkpoint& k, const Maps& x, const std::string& p) {
  const Maps x1 = lrelu(conv(k.layer(p + ".conv1"), x));
  const Maps x2 = lrelu(conv(k.layer(p + ".conv2"), cat({&x, &x1})));
  const Maps x3 = lrelu(conv(k.layer(p + ".conv3"), cat({&x, &x1, &x2})));
  const Maps x4 = lrelu(conv(k.layer(p + ".conv4"), cat({&x, &x1, &x2, &x3})));
  const Maps x5 = conv(k.layer(p + ".conv5"), cat({&x, &x1, &x2, &x3, &x4}));
  return axpy(0.2, x5, x);
}

}  // namespace

const Checkpoint::Layer& Checkpoint::layer(const std::string& name) const {
  for (const auto& [n, l] : layers)
    if (n == name) return l;
  throw std::out_of_range(name);
}

// Values are drawn from one generator in the order the layers are added, so inserting or moving a
// layer changes the weights of those after it.
Checkpoint makeCheckpoint(const Shapes& s, std::uint32_t seed) {
  std::mt19937 random(seed);
  Checkpoint k;
  const auto add = [&](const std::string& name, int out, int in, double scale) {
    std::uniform_real_distribution<double> w(-scale / std::sqrt(9.0 * in), scale / std::sqrt(9.0 * in));
    std::uniform_real_distribution<double> b(-0.05, 0.05);
    Checkpoint::Layer l{out, in, {}, {}};
    for (int i = 0; i < out * 9 * in; ++i) l.weight.push_back(w(random));
    for (int i = 0; i < out; ++i) l.bias.push_back(b(random));
    k.layers.emplace_back(name, std::move(l));
  };
  const int f = s.features, g = s.growth;
  add("conv_first", f, 3, 1.5);
  for (int b = 0; b < s.blocks; ++b)
    for (int r = 1; r <= 3; ++r) {
      const std::string p = "body." + std::to_string(b) + ".rdb" + std::to_string(r);
      // With 6 features and growth 3, conv1 to conv4 take 6, 9, 12 and 15 channels, and conv5
      // takes 18.
      for (int c = 1; c <= 4; ++c) add(p + ".conv" + std::to_string(c), g, f + (c - 1) * g, 1.5);
      add(p + ".conv5", f, f + 4 * g, 1.5);
    }
  add("conv_body", f, f, 1.5);
  add("conv_up1", f, f, 1.5);
  add("conv_up2", f, f, 1.5);
  add("conv_hr", f, f, 1.5);
  add("conv_last", 3, f, 1.0);
  return k;
}

std::filesystem::path writeCheckpoint(const Checkpoint& k, const std::filesystem::path& file) {
  array::Weights weights;
  for (const auto& [name, l] : k.layers) {
    const std::vector<float> w(l.weight.begin(), l.weight.end());
    const std::vector<float> b(l.bias.begin(), l.bias.end());
    weights.set(name + ".weight", {l.out, 3, 3, l.in}, w);
    weights.set(name + ".bias", {l.out}, b);
  }
  std::filesystem::create_directories(file.parent_path());
  array::saveArrays(file, weights);
  return file;
}

std::vector<double> referenceForward(const Checkpoint& k, const std::vector<double>& rgb, int height, int width) {
  Maps x = zeros(3, height, width);
  for (int y = 0; y < height; ++y)
    for (int xx = 0; xx < width; ++xx)
      for (int c = 0; c < 3; ++c) x.at(c, y, xx) = rgb[(static_cast<std::size_t>(y) * width + xx) * 3 + c];
  const Maps f = conv(k.layer("conv_first"), x);
  Maps h = f;
  for (int b = 0;; ++b) {
    const std::string p = "body." + std::to_string(b);
    bool present = false;
    // The block count is not stored, so blocks are found by name until a number is absent. The
    // trailing dot keeps "body.1" from matching "body.10".
    for (const auto& [n, l] : k.layers) present = present || n.rfind(p + ".", 0) == 0;
    if (!present) break;
    Maps t = rdb(k, h, p + ".rdb1");
    t = rdb(k, t, p + ".rdb2");
    t = rdb(k, t, p + ".rdb3");
    h = axpy(0.2, t, h);
  }
  Maps y = axpy(1.0, conv(k.layer("conv_body"), h), f);
  y = lrelu(conv(k.layer("conv_up1"), enlarge(y)));
  y = lrelu(conv(k.layer("conv_up2"), enlarge(y)));
  // The last layer has no activation, so results can leave 0..1; a caller that compares 8-bit
  // codes has to clamp them.
  y = conv(k.layer("conv_last"), lrelu(conv(k.layer("conv_hr"), y)));
  std::vector<double> out;
  out.reserve(y.v.size());
  for (int yy = 0; yy < y.height; ++yy)
    for (int xx = 0; xx < y.width; ++xx)
      for (int c = 0; c < 3; ++c) out.push_back(y.at(c, yy, xx));
  return out;
}

}  // namespace tolvane::upscale::testing
