// Several token sequences on one GPU decoder: each keeps its own caches and
// linear-attention states, parked as buffer handles while another one is
// selected, so switching moves no data. A batched step runs one row per
// sequence through one pass: a step is bound by reading the weights, and
// the products read them once for all rows.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"
#include "engine/model_api/sampling.h"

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

const Buffer& DecoderGpu::state_of(int sequence, int layer, int kind) const {
  if (sequence != selected_) return parked_[static_cast<std::size_t>(sequence)].state[4 * static_cast<std::size_t>(layer) + static_cast<std::size_t>(kind)];
  const Layer& l = layers_[static_cast<std::size_t>(layer)];
  const Buffer* const all[4] = {&l.keys, &l.values, &l.conv_state, &l.delta_state};
  return *all[kind];
}

std::vector<DecoderGpu::Run> DecoderGpu::runs(int n) const {
  if (batch_rows_.empty())
    return {{0, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(pass_position_), selected_}};
  std::vector<Run> rows;
  for (std::size_t t = 0; t < batch_rows_.size(); ++t)
    rows.push_back({static_cast<std::uint32_t>(t), 1, static_cast<std::uint32_t>(batch_rows_[t].position),
                    batch_rows_[t].sequence});
  return rows;
}

// The MTP head's rows belong to the selected sequence alone.
bool DecoderGpu::can_batch() const { return !following_mtp_; }

std::vector<int> DecoderGpu::decode_batch(const std::vector<BatchStep>& steps) {
  check_batch(steps, max_context_, [&](int s) {
    return s == selected_ ? position_ : parked_[static_cast<std::size_t>(s)].position;
  });
  if (following_mtp_ && std::any_of(steps.begin(), steps.end(), [&](const BatchStep& s) { return s.sequence != selected_; }))
    fail("nerrin: metal: the MTP head follows one sequence");
  if (steps.size() <= 1 || !can_batch()) return decode_in_turn(steps, batch_logits_);
  const int vocab = config_.vocab_size;
  batch_logits_.resize(steps.size() * static_cast<std::size_t>(vocab));
  // Passes of at most prefill_chunk rows, the size of the working rows.
  const auto chunk = static_cast<std::size_t>(prefill_chunk_);
  for (std::size_t first = 0; first < steps.size(); first += chunk) {
    const std::vector<BatchStep> slice(steps.begin() + static_cast<std::ptrdiff_t>(first),
                                       steps.begin() + static_cast<std::ptrdiff_t>(std::min(steps.size(), first + chunk)));
    forward_batch(slice);
    std::copy_n(verify_logits_.as<float>(), slice.size() * static_cast<std::size_t>(vocab),
                batch_logits_.data() + first * static_cast<std::size_t>(vocab));
  }
  std::vector<int> next;
  next.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    next.push_back(sample_token(batch_logits_.data() + i * vocab, vocab, steps[i].sampling, steps[i].step));
  return next;
}

// Every row's logits go to verify_logits_. Positions move only once the
// pass is through, so a failed pass leaves every sequence where it was (rows
// written past a position are never read).
void DecoderGpu::forward_batch(const std::vector<BatchStep>& steps) {
  const int n = static_cast<int>(steps.size());
  std::vector<int> tokens;
  tokens.reserve(steps.size());
  batch_rows_.clear();
  for (const BatchStep& s : steps) {
    const bool here = s.sequence == selected_;
    const Parked& parked = parked_[static_cast<std::size_t>(s.sequence)];
    batch_rows_.push_back({s.sequence, here ? position_ : parked.position, here ? rotary_offset_ : parked.rotary_offset});
    tokens.push_back(s.token);
  }
  struct EndPass {
    std::vector<BatchRow>& rows;
    ~EndPass() { rows.clear(); }
  } end_pass{batch_rows_};
  if (verify_rows_ < n) {
    verify_logits_ = device_->shared_buffer(static_cast<std::uint64_t>(n) * config_.vocab_size * sizeof(float));
    verify_rows_ = n;
  }
  forward(tokens.data(), n, Logits::all);
  for (const BatchRow& row : batch_rows_) {
    if (row.sequence == selected_) {
      position_ += 1;
      verify_count_ = 0;
    } else {
      parked_[static_cast<std::size_t>(row.sequence)].position += 1;
    }
  }
}

}  // namespace nerrin::gpu
