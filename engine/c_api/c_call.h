#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace nerrin::c_api {

// The calling thread's text of its last failed call.
std::string& last_error();

// Runs body inside the one handler of the C boundary: 0 and an empty error
// text on success, 1 and the exception's own message on failure.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    body();
    last_error().clear();
    return 0;
  } catch (const std::exception& e) {
    try {
      last_error() = e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      last_error() = "nerrin: unknown error";
    } catch (...) {
    }
  }
  return 1;
}

[[noreturn]] inline void invalid(const char* text) { throw std::invalid_argument(text); }

}  // namespace nerrin::c_api
