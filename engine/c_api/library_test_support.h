#pragma once

// Test support: the library as a host sees it, opened at run time with its
// functions bound by name. NERRIN_LIBRARY_PATH is defined by the build.

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace nerrin::c_api_test {

class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (handle_ == nullptr) handle_ = dlopen(NERRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  }

  template <typename F>
  F* bind(const char* name) {
    void* symbol = handle_ == nullptr ? nullptr : dlsym(handle_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F*>(symbol);
  }

  static inline void* handle_ = nullptr;
};

}  // namespace nerrin::c_api_test

#define NERRIN_BIND(name) auto* name##_ = bind<decltype(name)>(#name)
