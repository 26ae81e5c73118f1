/*
 * Keeps the C API's last error text separately for each thread and reports two fixed version
 * numbers.
 */
#include "engine/c_api/c_call.h"
#include "engine/c_api/nerrin.h"

namespace nerrin::c_api {

std::string& last_error() {
  thread_local std::string text;
  return text;
}

}  // namespace nerrin::c_api

extern "C" {

int32_t nerrin_abi_version(void) { return 2; }

// The pointer is good only until this thread's text next changes or the thread ends.
const char* nerrin_last_error(void) { return nerrin::c_api::last_error().c_str(); }

int32_t nerrin_service_mlx_policy_version(void) { return 1; }

}  // extern "C"
