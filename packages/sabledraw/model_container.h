// Holds a loaded pipeline and can drop it between the two stages of a
// generation (denoising, then decoding with the detached decoder) to give
// its memory back early. Not locked: it belongs to the one actor that runs
// its generations, whose strand orders the calls.
#pragma once

#include <memory>
#include <utility>

#include "packages/sabledraw/diffusion_pipeline.h"

namespace tolvane::sabledraw {

class ModelContainer {
 public:
  explicit ModelContainer(std::unique_ptr<StableDiffusion> generator) : generator_(std::move(generator)) {}

  // When set, performTwoStage() drops the pipeline after its first stage;
  // the container then refuses every later call.
  void setConserveMemory(bool conserve) { conserveMemory_ = conserve; }
  bool conserveMemory() const { return conserveMemory_; }
  bool discarded() const { return generator_ == nullptr; }

  // Runs `action` on the pipeline; never discards it.
  template <typename Action>
  auto perform(Action&& action) {
    return std::forward<Action>(action)(held());
  }

  // first(pipeline), then - with conserveMemory set - the pipeline is
  // dropped, then second(result of first). An error of the first stage
  // leaves the container as it was.
  template <typename First, typename Second>
  auto performTwoStage(First&& first, Second&& second) {
    auto intermediate = std::forward<First>(first)(held());
    if (conserveMemory_) generator_.reset();
    return std::forward<Second>(second)(std::move(intermediate));
  }

 private:
  StableDiffusion& held() {
    if (!generator_)
      throw DiffusionError(DiffusionError::Kind::modelDiscarded,
                           "The model has been discarded to conserve memory and is no longer available. Please "
                           "recreate the model container.");
    return *generator_;
  }

  std::unique_ptr<StableDiffusion> generator_;
  bool conserveMemory_ = false;
};

}  // namespace tolvane::sabledraw
