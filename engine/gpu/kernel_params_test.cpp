// The push-constant structs the host fills against the blocks the kernels
// read: both sources are parsed, and every kernel's fields must match in
// name, order and type (a swapped pair would otherwise pass a dispatch's
// size check and hand a kernel the wrong values).
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpu/kernel_params.h"

namespace nerrin::gpu {
namespace {

namespace fs = std::filesystem;

struct Field {
  std::string type;  // "uint", "int" or "float"
  std::string name;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

std::string text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Line comments dropped: a field's comment must not read as a field.
std::string withoutComments(const std::string& source) {
  std::string out;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) out += line.substr(0, line.find("//")) + "\n";
  return out;
}

// "uint a; float b;" as fields; the C++ integer names map to GLSL's.
Fields fields(const std::string& block, bool cpp) {
  Fields out;
  std::istringstream declarations(withoutComments(block));
  for (std::string declaration; std::getline(declarations, declaration, ';');) {
    std::istringstream words(declaration);
    std::string type, name;
    if (!(words >> type >> name)) continue;
    if (cpp) type = type == "std::uint32_t" ? "uint" : type == "std::int32_t" ? "int" : type;
    out.push_back({type, name});
  }
  return out;
}

// The text between the first `{` after `from` and the next `}`.
std::optional<std::string> braced(const std::string& source, std::size_t from) {
  const std::size_t open = source.find('{', from);
  const std::size_t close = open == std::string::npos ? open : source.find('}', open);
  if (close == std::string::npos) return std::nullopt;
  return source.substr(open + 1, close - open - 1);
}

// Each kernel's push block, from kernels/<name>.comp.
std::map<std::string, Fields> shaderBlocks() {
  std::map<std::string, Fields> out;
  for (const auto& entry : fs::directory_iterator(fs::path(NERRIN_GPU_SOURCE_DIR) / "kernels")) {
    if (entry.path().extension() != ".comp") continue;
    const std::string source = withoutComments(text(entry.path()));
    const std::size_t layout = source.find("layout(push_constant)");
    if (layout == std::string::npos) continue;
    if (const auto block = braced(source, layout)) out[entry.path().stem().string()] = fields(*block, false);
  }
  return out;
}

struct HostSide {
  std::map<std::string, Fields> structs;        // struct name -> fields
  std::map<std::string, std::string> handles;   // kernel name -> struct its handle takes
  std::map<std::string, std::string> declared;  // kernel name -> struct its "// kernel:" line names
};

HostSide hostSide() {
  const std::string header = text(fs::path(NERRIN_GPU_SOURCE_DIR) / "kernel_params.h");
  HostSide out;
  std::istringstream lines(header);
  std::vector<std::string> kernels;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("// kernel: ", 0) == 0) {
      std::istringstream names(line.substr(11));
      kernels.clear();
      for (std::string kernel; names >> kernel;) kernels.push_back(kernel);
    } else if (line.rfind("struct ", 0) == 0 && line.back() == '{' && !kernels.empty()) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      std::string body;
      for (std::string field; std::getline(lines, field) && field != "};";) body += field + "\n";
      out.structs[name] = fields(body, true);
      for (const auto& kernel : kernels) out.declared[kernel] = name;
      kernels.clear();
    } else if (line.rfind("inline constexpr KernelId<", 0) == 0) {
      const std::size_t open = line.find('<') + 1;
      const std::size_t quote = line.find('"');
      out.handles[line.substr(quote + 1, line.find('"', quote + 1) - quote - 1)] =
          line.substr(open, line.find('>') - open);
    }
  }
  return out;
}

TEST(KernelParamsTest, EveryKernelsPushStructMatchesItsShaderBlock) {
  const std::map<std::string, Fields> shaders = shaderBlocks();
  const HostSide host = hostSide();
  ASSERT_GE(shaders.size(), 30u) << "the kernels' sources were not found";
  for (const auto& [kernel, block] : shaders) {
    SCOPED_TRACE(kernel);
    const auto handle = host.handles.find(kernel);
    ASSERT_NE(handle, host.handles.end()) << "no typed handle for the kernel";
    const auto declared = host.declared.find(kernel);
    ASSERT_NE(declared, host.declared.end()) << "no struct names the kernel";
    EXPECT_EQ(declared->second, handle->second) << "the handle takes another struct than the one written for it";
    const auto structure = host.structs.find(handle->second);
    ASSERT_NE(structure, host.structs.end());
    ASSERT_EQ(structure->second.size(), block.size()) << handle->second;
    for (std::size_t i = 0; i < block.size(); ++i) {
      EXPECT_EQ(structure->second[i], block[i]) << handle->second << " field " << i << ": host "
                                                << structure->second[i].type << " " << structure->second[i].name
                                                << ", shader " << block[i].type << " " << block[i].name;
    }
  }
  for (const auto& [kernel, structure] : host.handles) {
    EXPECT_EQ(shaders.count(kernel), 1u) << "a handle names no kernel with a push block: " << kernel;
  }
}

// The parser itself, on a block that differs from its struct by one swap.
TEST(KernelParamsTest, ASwappedPairIsTold) {
  const Fields shader = fields("uint count; float cap;", false);
  const Fields host = fields("  float cap;\n  std::uint32_t count;\n", true);
  ASSERT_EQ(shader.size(), 2u);
  EXPECT_NE(shader, host);
  EXPECT_EQ(shader, fields("  std::uint32_t count;\n  float cap;\n", true));
}

}  // namespace
}  // namespace nerrin::gpu
