#pragma once

#include <string>

#include "engine/core/error.h"

namespace nerrin::testing {

// The message of the engine error `f` throws, or "(no error)".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace nerrin::testing
