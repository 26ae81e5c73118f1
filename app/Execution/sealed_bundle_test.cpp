#include "app/Execution/sealed_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/sealed_text_contracts.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::sealed {
namespace sealed_bundle_test {

namespace fs = std::filesystem;

constexpr BundleLayout kLayout{"TVTEST01", 64, 100};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SealedBundleTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"bundle"};

  fs::path write(const std::string& bytes) {
    const fs::path path = dir_ / ("bundle-" + std::to_string(counter_++));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Opens the bundle and takes the payload declared as "a_bytes".
  std::string readPayload(const fs::path& path) {
    InputBundle bundle = InputBundle::open(path, kLayout);
    const std::uint64_t bytes = byteLength(bundle.header(), "a_bytes", kLayout.payloadMaxBytes);
    const std::uint64_t declared[] = {bytes};
    bundle.requirePayloads(declared);
    return bundle.readNext(bytes);
  }
  static std::string bundle(std::string_view header, std::string_view payload, std::string_view magic = "TVTEST01") {
    const std::string_view payloads[] = {payload};
    return packInputBundle(magic, header, payloads);
  }
  int counter_ = 0;
};

TEST_F(SealedBundleTest, ContainerRulesAtTheirBoundaries) {
  const std::string header64 = R"({"a_bytes":3)" + std::string(64 - 13, ' ') + "}";
  ASSERT_EQ(header64.size(), 64u);
  const std::string header65 = R"({"a_bytes":3)" + std::string(65 - 13, ' ') + "}";
  std::string zeroLength = bundle("", "abc");
  std::string longerThanFile = "TVTEST01" + std::string("\x00\x00\x00\x20", 4) + R"({"a_bytes":3})";
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"exact", bundle(R"({"a_bytes":3})", "abc"), true},
      {"header at its cap", bundle(header64, "abc"), true},
      {"header one past its cap", bundle(header65, "abc"), false},
      {"one byte more", bundle(R"({"a_bytes":3})", "abcd"), false},
      {"one byte less", bundle(R"({"a_bytes":3})", "ab"), false},
      {"wrong magic", bundle(R"({"a_bytes":3})", "abc", "TVTEST02"), false},
      {"header length 0", zeroLength, false},
      {"header longer than the file", longerThanFile, false},
      {"only the prefix", bundle("", "").substr(0, 12), false},
      {"header not an object", bundle("[3]", "abc"), false},
      {"header not JSON", bundle("{", "abc"), false},
      {"duplicate key", bundle(R"({"a_bytes":3,"a_bytes":3})", "abc"), false},
      {"fractional length", bundle(R"({"a_bytes":1.5})", "ab"), false},
      {"boolean length", bundle(R"({"a_bytes":true})", "a"), false},
      {"zero length", bundle(R"({"a_bytes":0})", "x"), false},
      {"negative length", bundle(R"({"a_bytes":-3})", "abc"), false},
      {"payload at its cap", bundle(R"({"a_bytes":100})", std::string(100, 'p')), true},
      {"payload one past its cap", bundle(R"({"a_bytes":101})", std::string(101, 'p')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.bytes);
    bool accepted = true;
    try {
      readPayload(path);
    } catch (const BundleError&) {
      accepted = false;
    } catch (const json::JsonError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST_F(SealedBundleTest, OnlyRegularFilesOpen) {
  const fs::path real = write(bundle(R"({"a_bytes":3})", "abc"));
  const fs::path link = dir_ / "link";
  fs::create_symlink(real, link);
  EXPECT_THROW(InputBundle::open(link, kLayout), BundleError);
  EXPECT_THROW(InputBundle::open(dir_.path(), kLayout), BundleError);
  EXPECT_THROW(InputBundle::open(dir_ / "missing", kLayout), BundleError);
}

TEST_F(SealedBundleTest, ExtractedFilesArePrivateAndRemovedUnlessKept) {
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const std::string payload(3 * kCopyPieceBytes / 2, 'z');  // more than one copy piece
  const BundleLayout layout{"TVTEST01", 64, 4 * kCopyPieceBytes};
  fs::path extracted;
  {
    InputBundle opened = InputBundle::open(write(bundle(R"({"a_bytes":1572864})", payload)), layout);
    extracted = opened.extractNext(payload.size(), out, "tv-sealed-test", ".bin");
    EXPECT_EQ(readAll(extracted), payload);
    struct stat st {};
    ASSERT_EQ(::stat(extracted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(extracted.filename().string().rfind("tv-sealed-test-", 0), 0u);
    EXPECT_EQ(extracted.extension(), ".bin");
  }
  EXPECT_FALSE(fs::exists(extracted));
  {
    InputBundle kept = InputBundle::open(write(bundle(R"({"a_bytes":3})", "abc")), kLayout);
    extracted = kept.extractNext(3, out, "tv-sealed-test", "");
    kept.keep();
  }
  EXPECT_TRUE(fs::exists(extracted));
}

TEST_F(SealedBundleTest, OutputBundleRoundTripsAndRefusesBadParts) {
  const fs::path produced = write("produced-bytes");
  const fs::path destination = dir_ / "out.bundle";
  packOutputBundle("TVOUT001", R"({"ok":true})", 32, produced, 1, 100, destination);
  const std::string bytes = readAll(destination);
  const OutputBundleView view = unpackOutputBundle(bytes, "TVOUT001", 32);
  EXPECT_EQ(view.resultJSON, R"({"ok":true})");
  EXPECT_EQ(view.file, "produced-bytes");
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x00\x00\x00\x0b", 4));

  EXPECT_THROW(packOutputBundle("TVOUT001", R"({"ok":true})", 32, produced, 1, 100, destination), BundleError)
      << "an existing destination is not overwritten";
  const fs::path other = dir_ / "other.bundle";
  EXPECT_THROW(packOutputBundle("TVOUT001", "", 32, produced, 1, 100, other), BundleError);
  EXPECT_THROW(packOutputBundle("TVOUT001", std::string(33, 'x'), 32, produced, 1, 100, other), BundleError);
  EXPECT_THROW(packOutputBundle("TVOUT001", "{}", 32, write(""), 0, 100, other), BundleError);
  EXPECT_THROW(packOutputBundle("TVOUT001", "{}", 32, produced, 1, 13, other), BundleError);
  EXPECT_THROW(packOutputBundle("TVOUT001", "{}", 32, dir_.path(), 1, 100, other), BundleError);
  EXPECT_FALSE(fs::exists(other));

  EXPECT_THROW(unpackOutputBundle(bytes, "TVOUT002", 32), BundleError);
  EXPECT_THROW(unpackOutputBundle(bytes, "TVOUT001", 10), BundleError);
  EXPECT_THROW(unpackOutputBundle(bytes.substr(0, 12 + 11), "TVOUT001", 32), BundleError);
}

// The helper raises the error of the kind that calls it, so two kinds that
// share a case number stay apart across the service boundary.
TEST_F(SealedBundleTest, PrivateResultFileRaisesTheCallingKindsError) {
  auto failure = [&](const std::function<void()>& action) -> std::pair<std::string, int> {
    try {
      action();
    } catch (const contracts::ContractError& e) {
      // What crosses the service boundary: the kind's own domain and its case number.
      const DomainError crossing = e.toDomainError();
      return {crossing.domain(), crossing.code()};
    }
    return {"", -1};
  };
  EXPECT_EQ(failure([&] {
              writePrivateResultFile(std::string(9, 'x'), 8, dir_.path(), "tv-sealed-result",
                                     SealedXPCCPUBenchContractError::outputTooLarge);
            }),
            std::make_pair(std::string("SealedXPCCPUBenchContractError"), 3));
  EXPECT_EQ(failure([&] {
              writePrivateResultFile("", 8, dir_.path(), "tv-sealed-result",
                                     SealedXPCEmbeddingContractError::outputTooLarge);
            }),
            std::make_pair(std::string("SealedXPCEmbeddingContractError"), 3));
  const fs::path written = writePrivateResultFile(std::string(8, 'x'), 8, dir_.path(), "tv-sealed-result",
                                                  SealedXPCEmbeddingContractError::outputTooLarge);
  EXPECT_EQ(readAll(written), std::string(8, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace sealed_bundle_test
}  // namespace tolvane::sealed
