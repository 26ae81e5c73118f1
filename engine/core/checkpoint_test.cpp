/*
 * Checks the safetensors loader against real files written into a temporary directory. The tests
 * cover malformed headers and their exact messages, short files and bad header lengths, the
 * contents of a good file, directory scanning, and how little memory opening a large file touches.
 * The fixture's helpers write either a well-formed file through SafetensorsWriter or an arbitrary
 * header, and error_of supplies the message to compare.
 */
#include "engine/core/checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"
#include "engine/testing/safetensors_writer.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::SafetensorsWriter;
using testing::TempDir;

using testing::error_of;

std::string u8_tensor(std::int64_t n) { return std::string(static_cast<std::size_t>(n), '\x07'); }

// gtest builds a new fixture, and with it a new TempDir, for each test.
class CheckpointTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const SafetensorsWriter& writer) {
    std::string path = dir_.file(name);
    writer.write(path);
    return path;
  }
  // Takes the header text as given, so a test can store JSON that the writer's typed calls would
  // not express.
  std::string write_raw(const std::string& name, std::string_view header, std::string_view data) {
    std::string path = dir_.file(name);
    testing::write_binary_file(path, testing::safetensors_bytes(header, data));
    return path;
  }
  TempDir dir_;
};

TEST_F(CheckpointTest, RefusesMalformedHeadersWithExactMessages) {
  struct Case {
    std::string header;
    std::size_t data_bytes;
    std::string message;  // "<path>" is replaced by the file's path
  };
  // Several cases pin down arithmetic traps. BF16 of shape [2,3] needs 2 x 2 x 3 = 12 bytes, not
  // 10. Shape [-2,-2] multiplies to 4 and would match its offsets if signs were ignored. Two
  // dimensions of 2^32 at 4 bytes make 2^66, which wraps to 0 in 64 bits and would match the empty
  // range [0,0]. The offset 1e300 saturates to the largest int64 and so lies outside the region.
  const Case cases[] = {
      {R"({"t":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", 1, "nerrin: safetensors: unsupported dtype F8_E4M3"},
      {R"({"t":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})", 4, "nerrin: safetensors: unsupported dtype f32"},
      {R"({"t":{"shape":[1],"data_offsets":[0,4]}})", 4, "nerrin: json: missing key 'dtype'"},
      {R"({"t":{"dtype":1,"shape":[1],"data_offsets":[0,4]}})", 4, "nerrin: json: expected string"},
      {R"({"t":{"dtype":"U8","shape":[1.5],"data_offsets":[0,1]}})", 1, "nerrin: json: expected integer"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 2, "nerrin: safetensors: bad offsets for t"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":{}}})", 1, "nerrin: json: expected array"},
      {R"({"t":{"dtype":"U8","shape":[5],"data_offsets":[0,5]}})", 4, "nerrin: safetensors: offsets out of range for t"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[3,2]}})", 4, "nerrin: safetensors: offsets out of range for t"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[-1,1]}})", 4, "nerrin: safetensors: offsets out of range for t"},
      {R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1e300]}})", 4, "nerrin: safetensors: offsets out of range for t"},
      {R"({"t":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,10]}})", 12, "nerrin: safetensors: size mismatch for t"},
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,2]}})", 4, "nerrin: safetensors: size mismatch for t"},
      {R"({"t":{"dtype":"U8","shape":[-2,-2],"data_offsets":[0,4]}})", 4, "nerrin: safetensors: negative dimension for t"},
      {R"({"t":{"dtype":"U8","shape":[0,-1],"data_offsets":[0,0]}})", 4, "nerrin: safetensors: negative dimension for t"},
      {R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 4,
       "nerrin: safetensors: shape too large for t"},
      {"[]", 0, "nerrin: json: expected object"},
      {"{} x", 0, "nerrin: json: trailing characters"},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string path = write_raw("case" + std::to_string(index++) + ".safetensors", c.header, std::string(c.data_bytes, '\0'));
    Checkpoint checkpoint;
    EXPECT_EQ(error_of([&] { checkpoint.add_file(path); }), c.message) << c.header;
    // A refused file must leave no trace, neither views nor a mapping.
    EXPECT_TRUE(checkpoint.tensors.empty());
    EXPECT_TRUE(checkpoint.files.empty());
  }
}

TEST_F(CheckpointTest, RefusesShortFilesAndBadHeaderLengths) {
  // Seven bytes is one short of the 8-byte length prefix, the smallest size that gets past the
  // first check.
  std::string seven = dir_.file("seven.safetensors");
  testing::write_binary_file(seven, std::string(7, '\0'));
  std::string empty = dir_.file("empty.safetensors");
  testing::write_binary_file(empty, "");
  std::string too_long = dir_.file("long.safetensors");
  std::string bytes = testing::safetensors_bytes("{}", "");
  bytes[0] = 3;  // claims more header than the file has
  testing::write_binary_file(too_long, bytes);
  // 100 MiB + 1 is refused even when the file is that large (a sparse file).
  std::string huge = dir_.file("huge.safetensors");
  std::uint64_t limit = (100ull << 20) + 1;
  std::string prefix(8, '\0');
  // Writes the length in little-endian order: 0x06400001 becomes 01 00 40 06 and four zeros.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(limit >> (8 * i) & 0xFF);
  testing::write_binary_file(huge, prefix);
  // With limit bytes after the prefix, the header would fit in the file, so only the 100 MiB cap
  // can refuse it.
  std::filesystem::resize_file(huge, limit + 8);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {seven, "nerrin: safetensors: file too small: " + seven},
      {empty, "nerrin: safetensors: file too small: " + empty},
      {too_long, "nerrin: safetensors: invalid header length in " + too_long},
      {huge, "nerrin: safetensors: invalid header length in " + huge},
      {dir_.file("missing.safetensors"), "nerrin: cannot open " + dir_.file("missing.safetensors") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Checkpoint checkpoint;
    EXPECT_EQ(error_of([&] { checkpoint.add_file(c.path); }), c.message);
  }
}

TEST_F(CheckpointTest, ReadsTensorsMetadataPaddingAndSizes) {
  SafetensorsWriter writer;
  // The metadata holds a nested object, which would fail as a tensor entry; the loader has to skip
  // it by name.
  writer.set_metadata(R"({"format": {"nested": [1, 2]}})");
  const float scalar = 2.5f;
  writer.add_f32("scalar", {}, std::span<const float>(&scalar, 1));
  writer.add("bf", DType::BF16, {2, 3}, std::string(12, '\x01'));
  writer.add("empty", DType::I64, {0, 4}, "");
  writer.append_data(std::string(5, '\xFF'));  // bytes no tensor covers
  std::string path = write("model.safetensors", writer);
  ASSERT_EQ(writer.header().size() % 8, 0u);

  Checkpoint checkpoint;
  checkpoint.add_file(path);
  ASSERT_EQ(checkpoint.tensors.size(), 3u);
  EXPECT_EQ(checkpoint.find("__metadata__"), nullptr);
  const TensorView& s = checkpoint.get("scalar");
  EXPECT_EQ(s.dtype, DType::F32);
  EXPECT_TRUE(s.shape.empty());
  EXPECT_EQ(s.numel(), 1);
  EXPECT_EQ(s.bytes, 4u);
  // memcpy reads the float without assuming that the mapped bytes are aligned for it.
  float read;
  std::memcpy(&read, s.data, 4);
  EXPECT_EQ(read, 2.5f);
  const TensorView& bf = checkpoint.get("bf");
  EXPECT_EQ(bf.dim(1), 3);
  // Tensors are laid out in the order added, so this one starts right after the 4-byte scalar.
  EXPECT_EQ(bf.data, s.data + 4);
  EXPECT_EQ(checkpoint.get("empty").numel(), 0);
  // 4 for the scalar, 12 for the BF16 tensor and 0 for the empty one; the 5 uncovered bytes do not
  // count.
  EXPECT_EQ(checkpoint.total_bytes(), 16u);
  EXPECT_EQ(error_of([&] { bf.dim(2); }), "nerrin: tensor bf: dimension out of range");
  EXPECT_EQ(error_of([&] { checkpoint.get("nope"); }), "nerrin: checkpoint: missing tensor nope");
  const MappedFile& file = *checkpoint.files.at(0);
  EXPECT_EQ(file.path, path);
  EXPECT_EQ(file.length, std::filesystem::file_size(path));
}

TEST_F(CheckpointTest, OpenDirectoryAddsMatchingFilesInNameOrder) {
  // The b file is written first, so the order expected below cannot come from the order of
  // creation.
  SafetensorsWriter b;
  b.add("from_b", DType::U8, {1}, u8_tensor(1));
  write("b.safetensors", b);
  SafetensorsWriter a;
  a.add("from_a", DType::U8, {2}, u8_tensor(2));
  write("a.safetensors", a);
  // Not checkpoint files: the bare suffix and a different case.
  testing::write_binary_file(dir_.file(".safetensors"), "junk");
  // Had either junk file been opened, its 4 bytes would have failed as too small, so success also
  // shows that both were passed over.
  testing::write_binary_file(dir_.file("model.SAFETENSORS"), "junk");
  testing::write_binary_file(dir_.file("config.json"), "{}");

  Checkpoint checkpoint = Checkpoint::open_directory(dir_.path());
  ASSERT_EQ(checkpoint.files.size(), 2u);
  EXPECT_EQ(checkpoint.files[0]->path, dir_.path() + "/a.safetensors");
  EXPECT_EQ(checkpoint.files[1]->path, dir_.path() + "/b.safetensors");
  EXPECT_NE(checkpoint.find("from_a"), nullptr);
  EXPECT_NE(checkpoint.find("from_b"), nullptr);
}

TEST_F(CheckpointTest, OpenDirectoryFailures) {
  // Uses a directory of its own, because the scan is meant to find a file but none with the right
  // suffix.
  TempDir empty;
  testing::write_binary_file(empty.file("notes.txt"), "x");
  EXPECT_EQ(error_of([&] { Checkpoint::open_directory(empty.path()); }), "nerrin: no .safetensors files in " + empty.path());
  std::string missing = dir_.file("absent");
  EXPECT_EQ(error_of([&] { Checkpoint::open_directory(missing); }), "nerrin: cannot open model directory " + missing);

  SafetensorsWriter one;
  one.add("shared", DType::U8, {1}, u8_tensor(1));
  write("one.safetensors", one);
  // The same tensor name in two files is refused rather than one silently replacing the other.
  write("two.safetensors", one);
  EXPECT_EQ(error_of([&] { Checkpoint::open_directory(dir_.path()); }), "nerrin: safetensors: duplicate tensor shared");
}

// Returns the KiB of file-backed and shared memory now resident in this process, or 0 if the
// status file has neither field. Heap memory is counted elsewhere, so the test's own strings do
// not disturb the figure.
std::uint64_t resident_file_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(status, line)) {
    // Pages mapped from tmpfs count as RssShmem, those from ordinary file systems as RssFile; the
    // sum works wherever the temporary directory lives.
    if (line.rfind("RssFile:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      std::uint64_t kib = 0;
      fields >> kib;
      total += kib;
    }
  }
  return total;
}

TEST_F(CheckpointTest, OpeningTenThousandTensorsTouchesNoTensorData) {
  constexpr int kTensors = 10000;
  constexpr std::size_t kTensorBytes = 4096;
  SafetensorsWriter writer;
  std::string payload(kTensorBytes, '\x5A');
  // 1024 F32 elements take exactly the 4096 bytes of the payload, as the size check demands.
  for (int i = 0; i < kTensors; ++i) writer.add("layer." + std::to_string(i), DType::F32, {1024}, payload);
  std::string path = write("big.safetensors", writer);
  std::uint64_t header_bytes = writer.header().size();

  std::uint64_t before = resident_file_kib();
  Checkpoint checkpoint = Checkpoint::open_directory(dir_.path());
  std::uint64_t after = resident_file_kib();

  ASSERT_EQ(checkpoint.tensors.size(), static_cast<std::size_t>(kTensors));
  const MappedFile& file = *checkpoint.files.at(0);
  // Tensor data begins after the 8-byte length and the header; each view must lie between there
  // and the end of the mapping.
  const std::uint8_t* region = file.data + 8 + header_bytes;
  for (const auto& [name, view] : checkpoint.tensors) {
    ASSERT_GE(view.data, region);
    ASSERT_LE(view.data + view.bytes, file.data + file.length);
  }
  // Only the header (and read-ahead around it) may have been paged in, never
  // the 40 MB of tensor data.
  std::uint64_t data_kib = kTensors * kTensorBytes / 1024;
  // The min makes the difference 0 if resident memory shrank, where plain unsigned subtraction
  // would wrap. Data comes to 10000 x 4096 / 1024 = 40000 KiB, so growth must stay below 10000 KiB
  // plus the header.
  EXPECT_LT(after - std::min(after, before), header_bytes / 1024 + data_kib / 4);
}

}  // namespace
}  // namespace nerrin
