// The shared library as shipped: what it links, and its GPU backend reached
// through the C interface.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/c_api/library_test_support.h"
#include "engine/c_api/nerrin.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "test-support/process/sanitized_build.h"

namespace {

// The DT_NEEDED names of a 64-bit ELF file, read from its section headers.
std::vector<std::string> needed_libraries(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so it leaves through the size check
  // below with no names, not with an error.
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (file.size() < sizeof(header)) return {};
  std::memcpy(&header, file.data(), sizeof(header));
  // Headers are found by stride: entry i starts at e_shoff + i * e_shentsize. They are copied out
  // with memcpy because the bytes of a string carry no alignment promise for ELF structs.
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof(s));
    return s;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    // In ELF, the sh_link of a dynamic section is the index of the string table that its entries
    // refer to.
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, file.data() + dynamic.sh_offset + at, sizeof(entry));
      // For DT_NEEDED, d_val is an offset into that string table, and the name runs to its NUL.
      if (entry.d_tag == DT_NEEDED) names.emplace_back(file.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return names;
}

class CLibraryTest : public nerrin::c_api_test::LibraryTest {};

TEST_F(CLibraryTest, LinksOnlySystemLibraries) {
  const std::vector<std::string> needed = needed_libraries(NERRIN_LIBRARY_PATH);
  // An empty list would make the loop below pass without checking a single name.
  ASSERT_FALSE(needed.empty());
  // The Vulkan loader is opened at run time, never linked.
  std::set<std::string> allowed = {"libc.so.6",     "libm.so.6",          "libstdc++.so.6",
                                   "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
  // The sanitizer build links its runtimes into every library.
  if (tolvane::testing::kSanitizedBuild) allowed.insert({"libasan.so.8", "libubsan.so.1"});
  for (const std::string& name : needed) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST_F(CLibraryTest, GpuBackendAgreesWithTheCpuThroughTheInterface) {
  if (nerrin::metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  // With no handle, bind returns null function pointers, so the test has to stop before it calls
  // one.
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_model_load);
  NERRIN_BIND(nerrin_model_free);
  NERRIN_BIND(nerrin_model_backend);
  NERRIN_BIND(nerrin_generate_greedy);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  nerrin::testing::write_tiny_decoder(dir.path(), {});
  const int32_t prompt[3] = {1, 2, 3};
  std::vector<int32_t> tokens[2];
  const char* backends[2] = {"cpu", "metal"};
  for (int i = 0; i < 2; ++i) {
    // Context 64 leaves room for the 3 prompt and 8 generated tokens; the 0 keeps the default
    // prefill chunk, and one thread is requested.
    nerrin_load_options options{backends[i], 64, 0, 1};
    nerrin_model* model = nullptr;
    ASSERT_EQ(nerrin_model_load_(dir.path().c_str(), &options, &model), 0) << nerrin_last_error_();
    EXPECT_STREQ(nerrin_model_backend_(model), backends[i]);
    tokens[i].resize(8);
    int32_t count = 0;
    // stop_at_eos is 0, so an end-of-sequence token cannot shorten the run and the count must be
    // exactly 8.
    ASSERT_EQ(nerrin_generate_greedy_(model, prompt, 3, 8, 0, tokens[i].data(), &count, nullptr), 0)
        << nerrin_last_error_();
    EXPECT_EQ(count, 8);
    nerrin_model_free_(model);
  }
  // Token ids are compared, not logits: small floating-point differences between the backends pass
  // as long as each greedy choice is the same.
  EXPECT_EQ(tokens[1], tokens[0]);
}

}  // namespace
