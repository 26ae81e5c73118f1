// Opening job family modules: the probe module copied into a folder of its
// own, then spoiled one way at a time.
#include "compute-service/JobFamilies/job_family_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "compute-service/Handlers/job_table.h"
#include "compute-service/JobFamilies/job_family_handlers.h"
#include "compute-service/compute_service_test_support.h"
#include "platform/crypto/sha256.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::families {
namespace {

namespace fs = std::filesystem;
using testing::FrameEnvironment;
using testing::FrameSession;

constexpr char kMethod[] = "executeCPUBench:reply:";
constexpr char kFileName[] = "libtolvane-jobs-probe.so";

// Hashes the bytes read through a stream, not through the descriptor function the loader uses, so
// the expected hash is reached another way.
std::string fileHash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return crypto::sha256Hex(std::string{std::istreambuf_iterator<char>(in), {}});
}

// A service folder holding the probe module as the build installs it.
class JobFamilyModuleTest : public ::testing::Test {
 protected:
  // The module must be in place before it is hashed, since the declaration has to match the
  // installed file. The spoiling test calls this again to start each case afresh.
  void SetUp() override {
    fs::create_directory(folder_);
    // The mode is set explicitly because the umask shapes a new folder's mode: with a umask of 002
    // it would be 0775, which the loader refuses as group-writable.
    fs::permissions(folder_, fs::perms(0755));
    install(PROBE_MODULE_PATH, module());
    declaration_ = {"probe", kFileName, fileHash(module()), {kMethod}};
  }

  fs::path module() const { return folder_ / kFileName; }

  static void install(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // copy_file carries over the source's mode, which may be one the loader refuses.
    fs::permissions(to, fs::perms(0755));
  }

  testing::TempDir dir_{"job-family"};
  // Initialised from `dir_`, so it must stay declared after it.
  fs::path folder_ = dir_ / "service";
  JobFamilyDeclaration declaration_;
};

TEST_F(JobFamilyModuleTest, TheBuiltModuleOpensOnceAndServesItsMethodWithTheServicesResidentStore) {
  const JobFamilyTable& table = openJobFamilyModule(folder_, declaration_);
  ASSERT_EQ(table.handlers.size(), 1u);
  EXPECT_EQ(table.handlers.count(kMethod), 1u);
  EXPECT_EQ(table.residentStore, &ResidentModelStore::shared());
  // The same address shows that the second open found the module already mapped and its static
  // table already built.
  EXPECT_EQ(&openJobFamilyModule(folder_, declaration_), &table) << "the loader maps the module once";

  FrameEnvironment environment;
  const auto jobs = withJobFamilies(handlers::computeServiceJobTable(), {declaration_}, folder_);
  FrameSession session(jobs);
  const auto outcome = session.call(kMethod, FrameSession::request("{}"));
  // The built-in table was passed in as well, so this text shows that the module's handler took
  // the method's place.
  EXPECT_EQ(outcome.text(), "served by the probe module") << outcome.domain << " " << outcome.description;
}

// One way to break a good installation: `spoil` may change the files, the declaration or both, and
// `refusal` and `says` give the code and a phrase expected in the message.
struct Spoiling {
  const char* name;
  std::function<void(const fs::path& folder, JobFamilyDeclaration&)> spoil;
  JobFamilyRefusal refusal;
  const char* says;
};

TEST_F(JobFamilyModuleTest, ASpoiledModuleIsRefusedWithTheReasonInWords) {
  const auto writeFile = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms(0755));
  };
  // A spoiled module must still pass every check before the one it is meant to fail. The mode
  // cases need no new hash, because the mode is checked first; replaced files do need one, or they
  // would stop at the hash.
  const std::vector<Spoiling> cases = {
      {"wrong hash", [](const fs::path&, auto& d) { d.sha256[0] = d.sha256[0] == '0' ? '1' : '0'; },
       JobFamilyRefusal::hashMismatch, "is not the module this service was built with"},
      {"one byte added",
       [](const fs::path& f, auto&) { std::ofstream(f / kFileName, std::ios::binary | std::ios::app) << '\0'; },
       JobFamilyRefusal::hashMismatch, "is not the module this service was built with"},
      {"group-writable file", [](const fs::path& f, auto&) { fs::permissions(f / kFileName, fs::perms(0775)); },
       JobFamilyRefusal::writableByOthers, "is writable by its group or by others"},
      {"file writable by others", [](const fs::path& f, auto&) { fs::permissions(f / kFileName, fs::perms(0757)); },
       JobFamilyRefusal::writableByOthers, "is writable by its group or by others"},
      {"group-writable folder", [](const fs::path& f, auto&) { fs::permissions(f, fs::perms(0775)); },
       JobFamilyRefusal::writableByOthers, "the service's folder"},
      {"symbolic link",
       [](const fs::path& f, auto&) {
         // The link leads to the genuine module, so the link itself is the only thing left to
         // refuse.
         fs::rename(f / kFileName, f / "real.so");
         fs::create_symlink(f / "real.so", f / kFileName);
       },
       JobFamilyRefusal::notARegularFile, "is a symbolic link"},
      {"directory",
       [](const fs::path& f, auto&) {
         // The file has to go first, since a directory cannot be created under a name in use.
         fs::remove(f / kFileName);
         fs::create_directory(f / kFileName);
       },
       JobFamilyRefusal::notARegularFile, "is not a regular file"},
      {"missing", [](const fs::path& f, auto&) { fs::remove(f / kFileName); }, JobFamilyRefusal::missing,
       "does not exist"},
      {"a path for a name", [](const fs::path&, auto& d) { d.fileName = "../" + d.fileName; },
       JobFamilyRefusal::missing, "is not a file name"},
      {"not a shared object",
       [&writeFile](const fs::path& f, auto& d) {
         writeFile(f / kFileName, "not an ELF file");
         // With the hash matching the new content, the file gets as far as the dynamic loader,
         // which rejects it.
         d.sha256 = crypto::sha256Hex("not an ELF file");
       },
       JobFamilyRefusal::unloadable, "cannot be loaded"},
      {"no entry",
       [](const fs::path& f, auto& d) {
         install(PROBE_WITHOUT_ENTRY_MODULE_PATH, f / kFileName);
         // Taken after the install, so this loadable module passes the hash check and fails only
         // at the entry lookup.
         d.sha256 = fileHash(f / kFileName);
       },
       JobFamilyRefusal::incompatible, "has no tolvane_job_family entry"},
      {"other methods than declared",
       [](const fs::path&, auto& d) { d.methods = {kMethod, "executeMLXEmbed:reply:"}; },
       JobFamilyRefusal::incompatible, "does not serve the job methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave changed modes, links or a directory under the module's name, so the
    // folder is removed and built again.
    fs::remove_all(folder_);
    SetUp();
    // The case spoils a copy, and the fixture's declaration stays correct.
    JobFamilyDeclaration declaration = declaration_;
    c.spoil(folder_, declaration);
    try {
      openJobFamilyModule(folder_, declaration);
      ADD_FAILURE() << "opened";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), kJobFamilyErrorDomain);
      EXPECT_EQ(error.code(), static_cast<int>(c.refusal));
      // Some cases share a code, such as a writable file and a writable folder; the phrase tells
      // them apart.
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

TEST_F(JobFamilyModuleTest, AModuleOwnedByAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away takes root";
  // As root, the test's own account and root are both uid 0, so 4242 is neither. Content and mode
  // stay as installed, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::chown(module().c_str(), 4242, 4242), 0);
  try {
    openJobFamilyModule(folder_, declaration_);
    ADD_FAILURE() << "opened";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), static_cast<int>(JobFamilyRefusal::wrongOwner));
    EXPECT_NE(std::string(error.what()).find("is owned by uid 4242"), std::string::npos) << error.what();
  }
}

// The job answers the refusal after claiming, like any job; every later call
// gets the same answer without another attempt.
TEST_F(JobFamilyModuleTest, AJobOfARefusedFamilyAnswersTheRefusal) {
  fs::permissions(module(), fs::perms(0775));
  FrameEnvironment environment;
  const auto jobs = withJobFamilies(handlers::computeServiceJobTable(), {declaration_}, folder_);
  // Both calls use the same job table and therefore the same family slot; only the session is new.
  for (int call = 0; call < 2; ++call) {
    // The mode is repaired before the second call, so a fresh attempt would now succeed. Getting
    // the old refusal again proves that the first outcome was kept.
    if (call == 1) fs::permissions(module(), fs::perms(0755));
    FrameSession session(jobs);
    const auto outcome = session.call(kMethod, FrameSession::request("{}"));
    EXPECT_EQ(outcome.domain, kJobFamilyErrorDomain);
    EXPECT_EQ(outcome.code, static_cast<int>(JobFamilyRefusal::writableByOthers));
    EXPECT_NE(outcome.description.find(kFileName), std::string::npos) << outcome.description;
  }
}

}  // namespace
}  // namespace tolvane::families
