// Several token sequences on one GPU decoder: each keeps its own caches and
// linear-attention states, parked as buffer handles while another one is
// selected, so switching moves no data.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"

namespace nerrin::gpu {

namespace {

Buffer* state_buffer(Buffer& keys, Buffer& values, Buffer& conv, Buffer& delta, int k) {
  Buffer* const all[4] = {&keys, &values, &conv, &delta};
  return all[k];
}

}  // namespace

DecoderGpu::Parked DecoderGpu::fresh_sequence() {
  Parked parked;
  parked.state.resize(4 * layers_.size());
  std::uint64_t most = 0;
  for (Layer& l : layers_) most = std::max({most, l.conv_state.size(), l.delta_state.size()});
  const std::vector<char> zeros(most, 0);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    for (int k = 0; k < 4; ++k) {
      const Buffer& live = *state_buffer(l.keys, l.values, l.conv_state, l.delta_state, k);
      if (live.size() == 0) continue;
      Buffer& b = parked.state[4 * i + static_cast<std::size_t>(k)];
      b = device_->private_buffer(live.size());
      // A new sequence starts from empty states; its caches are written before they are read.
      if (k >= 2) device_->upload(b, 0, zeros.data(), b.size());
    }
  }
  return parked;
}

void DecoderGpu::swap_selected(Parked& parked) {
  std::swap(position_, parked.position);
  std::swap(rotary_offset_, parked.rotary_offset);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    for (int k = 0; k < 4; ++k)
      std::swap(*state_buffer(l.keys, l.values, l.conv_state, l.delta_state, k),
                parked.state[4 * i + static_cast<std::size_t>(k)]);
  }
}

void DecoderGpu::select_sequence(int index) {
  if (index < 0 || index >= max_sequences())
    fail("nerrin: metal: sequence " + std::to_string(index) + " is out of range");
  if (index == selected_) return;
  // The MTP head's rows and a verify's saved states belong to one sequence.
  if (following_mtp_) fail("nerrin: metal: the MTP head follows one sequence");
  swap_selected(parked_[static_cast<std::size_t>(selected_)]);
  swap_selected(parked_[static_cast<std::size_t>(index)]);
  selected_ = index;
  verify_count_ = 0;
}

std::vector<int> DecoderGpu::decode_batch(const std::vector<BatchStep>& steps) {
  check_batch(steps, max_context_, [&](int s) {
    return s == selected_ ? position_ : parked_[static_cast<std::size_t>(s)].position;
  });
  if (following_mtp_ && std::any_of(steps.begin(), steps.end(), [&](const BatchStep& s) { return s.sequence != selected_; }))
    fail("nerrin: metal: the MTP head follows one sequence");
  return decode_in_turn(steps, batch_logits_);
}

}  // namespace nerrin::gpu
