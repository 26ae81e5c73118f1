/*
 * Finds out which BLAS library the process is bound to, sizes the thread pools to the cores the
 * process may use, and reports both as text. The reference check and the report rest on the same
 * symbol lookup, so they describe the running process and not the build.
 */
#include "compute-service/ArrayLibrary/blas_configuration.h"

#include <ATen/Parallel.h>
#include <ATen/Version.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "engine/core/cpu_count.h"

namespace tolvane::array {

std::string sgemmProvider() {
  // LibTorch calls the Fortran symbol; whichever library the dynamic linker
  // bound it to does the work.
  void* symbol = ::dlsym(RTLD_DEFAULT, "sgemm_");
  Dl_info info{};
  // dladdr returns 0 on failure, unlike most C calls.
  if (symbol == nullptr || ::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  // Resolving symbolic links matters because a generic library name may point to OpenBLAS, and
  // usesReferenceBlas judges by the path. realpath allocates the result, hence free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(info.dli_fname, nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string(info.dli_fname);
}

bool usesReferenceBlas() {
  const std::string provider = sgemmProvider();
  // An empty provider matches none of the names and so counts as reference.
  return provider.find("openblas") == std::string::npos && provider.find("mkl") == std::string::npos &&
         provider.find("blis") == std::string::npos;
}

int useAvailableCores() {
  const int count = static_cast<int>(nerrin::available_cpu_count());
  if (at::get_num_threads() != count) at::set_num_threads(count);
  // OpenBLAS keeps a pool of its own, one thread per core unless told.
  using SetThreads = void (*)(int);
  using GetThreads = int (*)();
  // Looked up once; null when no loaded library exports it, and the step below is then skipped.
  static const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  static const auto get = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  if (set && get && get() != count) set(count);
  return count;
}

std::string arrayLibraryConfiguration() {
  std::string text = at::show_config();
  text += at::get_parallel_info();
  const std::string provider = sgemmProvider();
  text += "sgemm_ provided by: " + (provider.empty() ? std::string("(none)") : provider) + "\n";
  if (usesReferenceBlas()) text += "WARNING: matrix products run on a reference BLAS; install libopenblas0-pthread\n";
  return text;
}

}  // namespace tolvane::array
