// How a caught error is worded for a status line, a log line or a failure
// reason.
#pragma once

#include <exception>
#include <string>

namespace tolvane {

// The error's own description; "unknown error" for something that is not an
// exception.
inline std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tolvane
