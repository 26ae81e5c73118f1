/*
 * Exercises both halves of XPCBoundedFileBundle on real files in a temporary directory that each
 * test gets for itself. Packing is compared with a golden byte sequence, while unpacking is mostly
 * fed images built by hand, so that a header can contradict its own body. A helper turns a thrown
 * bundle error into its Kind, which lets tables of cases compare outcomes, with nullopt standing
 * for success. The afterCheck hook changes files between check and copy, and counting the entries
 * of the output directory shows that a refused unpack leaves nothing there.
 */
#include "app/Execution/xpc_bounded_file_bundle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace xpc_bounded_file_bundle_test {

namespace fs = std::filesystem;
using Kind = XPCBoundedFileBundleError::Kind;
using Bytes = std::vector<std::uint8_t>;

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty rather than failing, so compare the result with
// non-empty expected bytes.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Big-endian, highest byte first: value 3 in 4 bytes starts at shift 24 and appends 0, 0, 0, 3.
void append(Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A bundle image with a declared count and sizes, and `bodyBytes` of body.
Bytes image(std::uint32_t count, const std::vector<std::uint64_t>& sizes, std::size_t bodyBytes,
            const std::string& magic = "TVXPCFB1") {
  Bytes out = text(magic);
  append(out, count, 4);
  // One field per given size, whatever `count` claims; image(2, {4}, 0) therefore declares two
  // members but holds a single size field.
  for (auto size : sizes) append(out, size, 8);
  out.resize(out.size() + bodyBytes, 0x5A);
  return out;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Catches bundle errors only. A std::system_error or anything else escapes and fails the test
// instead of passing for a refusal.
template <typename F>
std::optional<Kind> refusal(F&& call) {
  try {
    call();
  } catch (const XPCBoundedFileBundleError& error) {
    return error.kind();
  }
  return std::nullopt;
}

class XPCBoundedFileBundleTest : public ::testing::Test {
 protected:
  std::optional<Kind> unpackImage(const Bytes& bytes, std::int64_t maxFiles, std::int64_t maxBytes) {
    writeFile(dir_ / "in.bundle", bytes);
    return refusal([&] { XPCBoundedFileBundle::unpack(dir_ / "in.bundle", out(), "pdf", maxFiles, maxBytes, "pdf"); });
  }
  // Creates the directory on demand, so entries(out()) works even after a case has removed it.
  fs::path out() {
    fs::create_directories(dir_ / "out");
    return dir_ / "out";
  }
  testing::TempDir dir_{"bundle"};
};

TEST_F(XPCBoundedFileBundleTest, PackWritesTheExactLayout) {
  writeFile(dir_ / "a", text("abc"));
  writeFile(dir_ / "b", text("Z"));
  XPCBoundedFileBundle::pack({dir_ / "a", dir_ / "b"}, dir_ / "x.bundle", 2, 4);
  // 12 header bytes, two 8-byte sizes (3 and 1), then the bodies "abc" and "Z" with no separator:
  // 32 bytes in all.
  const Bytes golden = {'T', 'V', 'X', 'P', 'C', 'F', 'B', '1', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3,
                        0,   0,   0,   0,   0,   0,   0,   1,   'a', 'b', 'c', 'Z'};
  EXPECT_EQ(readFile(dir_ / "x.bundle"), golden);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x.bundle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XPCBoundedFileBundleTest, RoundTripKeepsOrderBytesNamesAndModes) {
  // The middle member spans three whole copy pieces plus 7 bytes, so it covers both the repeated
  // copy and a short last piece. The total is 5 + 3 * 1'048'576 + 7 + 1, exactly the limit passed
  // below.
  const std::vector<Bytes> members = {text("first"), Bytes(3 * 1'048'576 + 7, 0xA5), text("3")};
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < members.size(); ++i) {
    files.push_back(dir_ / ("m" + std::to_string(i)));
    writeFile(files.back(), members[i]);
  }
  XPCBoundedFileBundle::pack(files, dir_ / "r.bundle", 3, 3 * 1'048'576 + 13);
  const auto outputs = XPCBoundedFileBundle::unpack(dir_ / "r.bundle", out(), "pdf", 3, 3 * 1'048'576 + 13, "pdf-output");
  ASSERT_EQ(outputs.size(), 3u);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(readFile(outputs[i]), members[i]);
    const std::string name = outputs[i].filename().string();
    EXPECT_EQ(name.rfind("tv-xpc-pdf-output-", 0), 0u) << name;
    // 36 characters of UUID, one dash, one digit of index and the 4 characters of ".pdf".
    EXPECT_EQ(name.size(), std::string("tv-xpc-pdf-output-").size() + 36 + 1 + 1 + 4) << name;
    EXPECT_TRUE(name.ends_with("-" + std::to_string(i) + ".pdf")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(outputs[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(fs::exists(dir_ / "r.bundle"));
}

TEST_F(XPCBoundedFileBundleTest, PackRefusals) {
  writeFile(dir_ / "one", text("1"));
  writeFile(dir_ / "five", text("12345"));
  writeFile(dir_ / "empty", {});
  fs::create_symlink(dir_ / "one", dir_ / "link");
  fs::create_directory(dir_ / "dir");
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of returning a refusal.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::int64_t maxFiles, maxBytes;
    Kind expected;
  };
  // Each row breaks one rule and keeps the other limits wide enough not to interfere. In the
  // running sum row both files fit alone, but 5 + 1 = 6 exceeds 5.
  const std::vector<Case> cases = {
      {"no files", {}, 1, 1, Kind::malformed},
      {"file limit 0", {"one"}, 0, 1, Kind::malformed},
      {"byte limit 0", {"one"}, 1, 0, Kind::malformed},
      {"one file over the count", {"one", "one"}, 1, 10, Kind::malformed},
      {"empty member", {"empty"}, 1, 10, Kind::malformed},
      {"symbolic link to a regular file", {"link"}, 1, 10, Kind::malformed},
      {"directory", {"dir"}, 1, 10, Kind::malformed},
      {"fifo", {"fifo"}, 1, 10, Kind::malformed},
      {"missing", {"nothing"}, 1, 10, Kind::malformed},
      {"one byte over the limit", {"five"}, 1, 4, Kind::tooLarge},
      {"running sum over the limit", {"five", "one"}, 2, 5, Kind::tooLarge},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> files;
    for (const auto& f : c.files) files.push_back(dir_ / f);
    EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::pack(files, dir_ / "p.bundle", c.maxFiles, c.maxBytes); }),
              c.expected)
        << c.name;
    // Holds whether the refusal came before the destination was created or pack had to remove it
    // again.
    EXPECT_FALSE(fs::exists(dir_ / "p.bundle")) << c.name;
  }
  // Exactly at both limits is accepted.
  XPCBoundedFileBundle::pack({dir_ / "five", dir_ / "one"}, dir_ / "p.bundle", 2, 6);
  EXPECT_EQ(fs::file_size(dir_ / "p.bundle"), 12u + 16u + 6u);
}

TEST_F(XPCBoundedFileBundleTest, PackDestinationThatCannotBeCreatedIsUnavailable) {
  writeFile(dir_ / "one", text("1"));
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::pack({dir_ / "one"}, dir_ / "no" / "x.bundle", 1, 1); }),
            Kind::unavailable);
}

TEST_F(XPCBoundedFileBundleTest, UnpackRefusalsAtExactBoundaries) {
  // Limits for the table: 2 files, 10 bytes; outer bound 12 + 10 + 16 = 38.
  struct Case {
    std::string name;
    Bytes bundle;
    std::optional<Kind> expected;
  };
  Bytes badMagic = image(1, {1}, 1, "TVXPCFB2");
  // Sizes are chosen so that the intended check decides. Three declared members of one byte take
  // 12 + 24 = 36 bytes, inside the bound of 38, so the count is what gets refused. Sizes 6 and 5
  // with 6 body bytes take 34, so the sum of 11 is. In the last row, 2^64 - 1 plus 2 would wrap
  // round to 1 in unsigned 64-bit arithmetic and look acceptable.
  const std::vector<Case> cases = {
      {"exact length", image(2, {4, 6}, 10), std::nullopt},
      {"one body byte more", image(1, {4}, 5), Kind::malformed},
      {"one body byte less", image(1, {4}, 3), Kind::malformed},
      {"one byte more beyond the outer bound", image(2, {4, 6}, 11), Kind::tooLarge},
      {"empty bundle", {}, Kind::malformed},
      {"11 bytes", Bytes(11, 'T'), Kind::tooLarge},
      {"wrong magic", badMagic, Kind::malformed},
      {"count zero", image(0, {}, 4), Kind::malformed},
      {"count one over the limit inside the outer bound", image(3, {1, 1, 1}, 0), Kind::malformed},
      {"short size field", [] { Bytes b = image(2, {4}, 0); b.resize(b.size() + 4); return b; }(), Kind::malformed},
      {"size zero", image(1, {0}, 1), Kind::tooLarge},
      {"size one over the limit", image(1, {11}, 11), Kind::tooLarge},
      {"running sum over the limit", image(2, {6, 5}, 6), Kind::tooLarge},
      {"size near 2^64", image(2, {~0ull, 2}, 2), Kind::tooLarge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpackImage(c.bundle, 2, 10), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(entries(out()), 0u) << c.name;
    }
    // The accepted case leaves two outputs; clearing them keeps the entry count of the following
    // cases meaningful.
    fs::remove_all(dir_ / "out");
  }
  // This image is valid under limits of 1 and 1, so the zero limit alone causes each refusal
  // below.
  writeFile(dir_ / "in.bundle", image(1, {1}, 1));
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(dir_ / "in.bundle", out(), "pdf", 0, 1, "pdf"); }),
            Kind::malformed);
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(dir_ / "in.bundle", out(), "pdf", 1, 0, "pdf"); }),
            Kind::malformed);
}

TEST_F(XPCBoundedFileBundleTest, UnpackRefusesLinksAndNonRegularBundles) {
  // The link's target would unpack under the same limits, which pins the refusal on the link
  // itself.
  writeFile(dir_ / "real.bundle", image(1, {1}, 1));
  fs::create_symlink(dir_ / "real.bundle", dir_ / "link.bundle");
  fs::create_directory(dir_ / "dir.bundle");
  for (const char* name : {"link.bundle", "dir.bundle", "missing.bundle"}) {
    EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(dir_ / name, out(), "pdf", 1, 1, "pdf"); }),
              Kind::malformed)
        << name;
  }
  EXPECT_EQ(entries(out()), 0u);
}

TEST_F(XPCBoundedFileBundleTest, MemberSwappedForASymlinkAfterTheCheckIsNeverFollowed) {
  writeFile(dir_ / "member", text("checked"));
  // Same length as "checked", so no size comparison could tell the two files apart; only the
  // content check at the end can.
  writeFile(dir_ / "secret", text("secret!"));
  // The hook runs after the size pass. Removing the name does not affect a descriptor already open
  // on the file, whereas opening the path again would reach the secret.
  XPCBoundedFileBundle::pack({dir_ / "member"}, dir_ / "s.bundle", 1, 100, [&] {
    fs::remove(dir_ / "member");
    fs::create_symlink(dir_ / "secret", dir_ / "member");
  });
  const auto outputs = XPCBoundedFileBundle::unpack(dir_ / "s.bundle", out(), "pdf", 1, 100, "pdf");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(readFile(outputs[0]), text("checked"));
}

TEST_F(XPCBoundedFileBundleTest, MemberGrowingAfterTheCheckYieldsABundleUnpackRefuses) {
  writeFile(dir_ / "member", text("abc"));
  // Truncating and rewriting keeps the same inode, so pack's descriptor sees the new content. The
  // header still says 3 while the body may reach 6, giving 26 bytes where 24 are declared. That is
  // below the outer bound of 120, hence malformed and not tooLarge.
  XPCBoundedFileBundle::pack({dir_ / "member"}, dir_ / "g.bundle", 1, 100,
                             [&] { writeFile(dir_ / "member", text("abcdef")); });
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(dir_ / "g.bundle", out(), "pdf", 1, 100, "pdf"); }),
            Kind::malformed);
  EXPECT_EQ(entries(out()), 0u);
}

TEST_F(XPCBoundedFileBundleTest, BundleShrinkingWhileReadLeavesNoOutputs) {
  writeFile(dir_ / "a", Bytes(2 * 1'048'576, 1));
  writeFile(dir_ / "b", Bytes(1'048'576, 2));
  XPCBoundedFileBundle::pack({dir_ / "a", dir_ / "b"}, dir_ / "t.bundle", 2, 3 * 1'048'576);
  // Cuts the file after the header check has passed: the first member stays complete and the
  // second keeps 10 of its 1'048'576 bytes. The failure thus comes in the second body, when an
  // output for the first may already exist and must be removed too.
  const auto shrink = [&] { fs::resize_file(dir_ / "t.bundle", 12 + 16 + 2 * 1'048'576 + 10); };
  EXPECT_EQ(refusal([&] {
              XPCBoundedFileBundle::unpack(dir_ / "t.bundle", out(), "mov", 2, 3 * 1'048'576, "av-compose", shrink);
            }),
            Kind::malformed);
  EXPECT_EQ(entries(out()), 0u);
}

TEST_F(XPCBoundedFileBundleTest, OutputDirectoryThatCannotTakeFilesIsUnavailable) {
  writeFile(dir_ / "in.bundle", image(1, {1}, 1));
  // The path is passed directly because out() would create the directory.
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(dir_ / "in.bundle", dir_ / "absent", "pdf", 1, 1, "pdf"); }),
            Kind::unavailable);
}

TEST_F(XPCBoundedFileBundleTest, UnpacksABundleHandedOverAsADescriptor) {
  writeFile(dir_ / "a", text("alpha"));
  XPCBoundedFileBundle::pack({dir_ / "a"}, dir_ / "d.bundle", 1, 5);
  posix::UniqueFd fd(::open((dir_ / "d.bundle").c_str(), O_RDONLY | O_CLOEXEC));
  const auto outputs = XPCBoundedFileBundle::unpack(std::move(fd), out(), "mov", 1, 5, "av-compose");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(readFile(outputs[0]), text("alpha"));
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer, so unpack
  // receives a valid descriptor that is not a regular file.
  posix::UniqueFd pipe(::open((dir_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(refusal([&] { XPCBoundedFileBundle::unpack(std::move(pipe), out(), "mov", 1, 5, "av-compose"); }),
            Kind::malformed);
}

}  // namespace xpc_bounded_file_bundle_test
}  // namespace tolvane
