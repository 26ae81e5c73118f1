// How the provider engine words an error it caught for a status line, a log
// line or a failure reason.
#pragma once

#include <exception>
#include <string>

namespace tolvane::device_state_detail {

// The error's own description; "unknown error" for something that is not an exception.
inline std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tolvane::device_state_detail
