// One BLAS thread for the life of a scope, for networks that divide their
// work among LibTorch's threads themselves and run every matrix product on
// one BLAS thread inside them. OpenBLAS's own pool would otherwise sit beside
// LibTorch's: its threads spin (sched_yield) after each product while
// LibTorch's threads wait for cores for the norms, GELU and softmax in
// between, which on a loaded machine costs more than the products. The BLAS
// thread count is process-wide: the first scope in sets it to one, the last
// one out restores it.
#pragma once

#include <dlfcn.h>

#include <mutex>

namespace tolvane::array {

class OneBlasThread {
 public:
  OneBlasThread() {
    std::lock_guard lock(mutex());
    if (entered()++ == 0 && get() && set()) {
      saved() = get()();
      set()(1);
    }
  }
  ~OneBlasThread() {
    std::lock_guard lock(mutex());
    if (--entered() == 0 && get() && set()) set()(saved());
  }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  using SetThreads = void (*)(int);
  using GetThreads = int (*)();
  static SetThreads set() {
    static const auto f = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    return f;
  }
  static GetThreads get() {
    static const auto f = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    return f;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& entered() {
    static int n = 0;
    return n;
  }
  static int& saved() {
    static int n = 1;
    return n;
  }
};

}  // namespace tolvane::array
