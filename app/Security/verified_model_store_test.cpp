/*
 * Drives the model store with real files in a temporary folder and manifests signed by a test key.
 * The fixture writes a small snapshot to disk and describes the same bytes in a manifest, so a
 * test can break one side and see what the store refuses. Most tests go from signed JSON through a
 * descriptor to an error kind; others call the payload readers directly, without an envelope. The
 * container tests at the end use no manifest and look at folder choice and mode bits. Nonce cache,
 * environment, umask and store account belong to the whole process, so tests reset or restore
 * them.
 */
#include "app/Security/verified_model_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace verified_model_store_test {

namespace fs = std::filesystem;
using Kind = VerifiedModelStore::StoreError::Kind;

// Runs the action and turns a StoreError into its kind; nullopt means nothing was thrown. An
// exception of another type is not caught here and fails the calling test, so an expected kind
// can't be met by an unrelated error.
std::optional<Kind> storeFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const VerifiedModelStore::StoreError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Builds one two-file snapshot that is valid both on disk and in the manifest. Digests, sizes and
// the tree digest are computed from the contents, so changing a file in SetUp needs no constants
// updated.
class VerifiedModelStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before tmp_, whose initialiser reads this path; members are built in
  // declaration order and destroyed in reverse, so the folder outlives the TMPDIR setting.
  testing::TempDir dir_{"store"};
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  testing::EnvelopeSigner signer_{"router-test-models"};
  // Starts at the time the signer stamps on its envelopes.
  exec::VirtualClock clock_{std::chrono::system_clock::now()};
  // What the manifest claims about each file; contents_ holds the matching bytes by path. Both are
  // filled by addFile, and the tree digest is computed from this list.
  std::vector<ModelSnapshotDescriptor::File> files_;
  std::string tree_;

  void SetUp() override {
    signer_.trustAsRouterKey();
    // The cache outlives a single test, so nonces accepted by an earlier one are dropped before
    // each start.
    VerifiedModelStore::resetManifestNonceCache();
    fs::create_directories(ComputeServicePrivateScratch::directory());
    addFile("config.json", "{\"model_type\":\"llama\"}");
    addFile("weights/model.safetensors", std::string(5000, 'w'));
    // Has to follow the last addFile and precede the write loop: the digest covers the files
    // listed so far, and snapshotDir() uses it as the folder name.
    tree_ = ModelSnapshotDescriptor::canonicalTreeSHA256(files_);
    for (const auto& file : files_) {
      const fs::path path = snapshotDir() / file.path;
      fs::create_directories(path.parent_path());
      // The temporary stream closes at the end of the statement, so the bytes are on disk before a
      // test reads them.
      std::ofstream(path, std::ios::binary) << contents_[file.path];
    }
  }
  fs::path modelRoot() const { return dir_ / "group" / "VerifiedModels"; }
  fs::path snapshotDir() const { return modelRoot() / "snapshots" / "MLXLLM" / tree_; }
  void addFile(const std::string& path, const std::string& content) {
    contents_[path] = content;
    files_.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size())});
  }

  // A manifest entry whose supply block repeats files_ and tree_, so it matches the folder written
  // by SetUp. A test that needs a bad entry alters the returned JSON.
  json::Json snapshotModel(const std::string& id = "llama-1b", const std::string& workload = "mlx_llm") {
    json::Json files = json::Json::array();
    for (const auto& f : files_) files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
    return {{"id", id},
            {"workload_id", workload},
            {"supply",
             {{"kind", "snapshot"},
              {"framework", "MLXLLM"},
              {"repo", "org/llama"},
              {"revision", std::string(40, 'b')},
              {"tree_sha256", tree_},
              {"files", files}}}};
  }
  // Signs a payload holding the models plus the top-level keys of `extra`; a key named "models"
  // there would replace the list. Each call makes a new envelope, which lets one test verify
  // several manifests without being refused for replay. To provoke a replay, keep the returned
  // string and pass it twice.
  std::string manifest(const json::Json& models, json::Json extra = json::Json::object()) {
    json::Json payload = {{"models", models}};
    for (auto& [k, v] : extra.items()) payload[k] = v;
    return signer_.sign("model-manifest", payload, testing::EnvelopeSigner::Domain::modelManifest).dump();
  }
  std::map<std::string, std::string> contents_;
};

TEST_F(VerifiedModelStoreTest, MaterializesAVerifiedPrivateCopy) {
  const auto descriptor =
      VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest(json::Json::array({snapshotModel()}))),
                                                     "llama-1b", "mlx_llm", std::nullopt, clock_.wallNow());
  const fs::path copy = VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor);
  // The returned path is canonical, so the scratch folder is resolved too before comparing; a link
  // in the temporary path would otherwise make equal folders look different.
  EXPECT_EQ(copy.parent_path(), fs::canonical(ComputeServicePrivateScratch::directory()));
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(copy.filename().string().rfind("tv-xpc-model-", 0), 0u);
  std::ifstream in(copy / "weights/model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(5000, 'w'));
  // The copy is readable and writable by its owner alone (0600), whatever mode the source file
  // had.
  EXPECT_EQ(fs::status(copy / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VerifiedModelStoreTest, ManifestCapsAndIdentifiers) {
  // One byte over the cap, 2,097,153 spaces, against exactly 2,097,152 on the next line.
  const auto tooLong = std::string(VerifiedModelStore::kMaximumManifestBytes + 1, ' ');
  const auto atCap = std::string(VerifiedModelStore::kMaximumManifestBytes, ' ');
  auto snapshot = [this](const std::string& bytes, const std::string& model) {
    return storeFailure([&] {
      VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(bytes), model, "mlx_llm", std::nullopt,
                                                     clock_.wallNow());
    });
  };
  EXPECT_EQ(snapshot("", "m"), Kind::malformedManifest);
  EXPECT_EQ(snapshot(tooLong, "m"), Kind::malformedManifest);
  EXPECT_EQ(snapshot(atCap, "m"), Kind::malformedManifest) << "blank text does not parse";
  // The manifest itself is well signed here, so the refusal comes from the requested id: 161
  // characters in this call, a slash in the next.
  EXPECT_EQ(snapshot(manifest(json::Json::array({snapshotModel()})), std::string(161, 'a')), Kind::malformedManifest);
  EXPECT_EQ(snapshot(manifest(json::Json::array({snapshotModel()})), "org/model"), Kind::malformedManifest);
}

TEST_F(VerifiedModelStoreTest, SameManifestTwiceIsAReplayUntilReset) {
  // Signed once and reused, so every call below presents the same envelope and therefore the same
  // nonce.
  const std::string signedManifest = manifest(json::Json::array({snapshotModel()}));
  auto verify = [&] {
    return storeFailure([&] {
      VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(signedManifest), "llama-1b", "mlx_llm",
                                                     std::nullopt, clock_.wallNow());
    });
  };
  EXPECT_EQ(verify(), std::nullopt);
  // A replay is reported as signedManifestRequired, the same kind an expired envelope gets, not as
  // a malformed manifest.
  EXPECT_EQ(verify(), Kind::signedManifestRequired);
  VerifiedModelStore::resetManifestNonceCache();
  EXPECT_EQ(verify(), std::nullopt);
}

TEST_F(VerifiedModelStoreTest, AuthorisationRules) {
  auto withIds = [&](json::Json ids) {
    json::Json model = snapshotModel();
    model["authorized_workload_ids"] = std::move(ids);
    return model;
  };
  struct Row {
    json::Json model;
    bool authorised;
  };
  // The entry's own workload_id is mlx_llm in every row, so a false result comes from the list
  // alone. A list must name the workload, and nine ids, a repeated id, an id with a space or an
  // empty list each void it even though mlx_llm may be present. A value that is not a list is
  // ignored and workload_id decides.
  const std::vector<Row> rows = {
      {withIds({"mlx_llm", "mlx_vlm"}), true},
      {withIds({"mlx_vlm"}), false},
      {withIds({"mlx_llm", "a", "b", "c", "d", "e", "f", "g", "h"}), false},
      {withIds({"mlx_llm", "mlx_llm"}), false},
      {withIds({"mlx_llm", "has space"}), false},
      {withIds(json::Json::array()), false},
      {withIds("not a list"), true},
  };
  for (const auto& row : rows) EXPECT_EQ(VerifiedModelStore::isAuthorized(row.model, "mlx_llm"), row.authorised) << row.model.dump();

  // Two entries share the id llama-1b. The first serves only mlx_vlm and mlx_finetune, so a lookup
  // for mlx_llm has to go on to the second instead of stopping at the first matching id.
  json::Json first = withIds({"mlx_vlm", "mlx_finetune"});
  first["workload_id"] = "mlx_vlm";
  json::Json second = snapshotModel();
  const auto descriptor = VerifiedModelStore::snapshotDescriptor({{"models", {first, second}}}, "llama-1b", "mlx_llm");
  EXPECT_EQ(descriptor.treeSHA256, tree_);
}

TEST_F(VerifiedModelStoreTest, QualificationScope) {
  const double future = testing::EnvelopeSigner::nowMs() + 60'000;
  // Signs a fresh manifest on each call, so a refusal here is about the grant and not about a
  // nonce seen before.
  auto read = [&](json::Json extra, std::optional<std::string> task) {
    return storeFailure([&] {
      VerifiedModelStore::verifiedSnapshotDescriptor(
          crypto::asBytes(manifest(json::Json::array({snapshotModel()}), extra)), "llama-1b", "mlx_llm", task,
          clock_.wallNow());
    });
  };
  EXPECT_EQ(read({{"qualification_task_id", "t1"}, {"qualification_expires_at", future}}, "t1"), std::nullopt);
  // A manifest with a qualification task is bound to it: a caller that names no task is refused
  // just like one that names another.
  EXPECT_EQ(read({{"qualification_task_id", "t1"}, {"qualification_expires_at", future}}, std::nullopt),
            Kind::modelUnavailable);
  EXPECT_EQ(read({{"qualification_task_id", "t1"}, {"qualification_expires_at", future}}, "t2"), Kind::modelUnavailable);
  // 1000 is in Unix milliseconds, one second after the epoch, so the grant has long expired
  // although the task matches.
  EXPECT_EQ(read({{"qualification_task_id", "t1"}, {"qualification_expires_at", 1000}}, "t1"), Kind::modelUnavailable);
}

// The envelope's freshness and a qualification grant's expiry are read on
// the caller's clock, up to their exact edges.
TEST_F(VerifiedModelStoreTest, TimeRulesFollowTheCallersClock) {
  using std::chrono::milliseconds;
  const double expiresAt = exec::unixMilliseconds(clock_.wallNow()) + 60'000;
  const json::Json grant = {{"qualification_task_id", "t1"}, {"qualification_expires_at", expiresAt}};
  // The expiry is exclusive: 59,999 ms passes and 60,000 ms does not. At one minute the envelope
  // is still fresh, so modelUnavailable there comes from the grant. The last two rows sit a second
  // either side of 300,000 ms, and the one that passes also shows that a caller may name a task
  // when the manifest carries no grant.
  struct Case {
    const char* name;
    milliseconds later;
    json::Json extra;
    std::optional<Kind> expected;
  } cases[] = {
      {"a grant just before it expires", milliseconds(59'999), grant, std::nullopt},
      {"a grant at its expiry", milliseconds(60'000), grant, Kind::modelUnavailable},
      {"an envelope within the five minutes", milliseconds(299'000), json::Json::object(), std::nullopt},
      {"an envelope past them", milliseconds(301'000), json::Json::object(), Kind::signedManifestRequired},
  };
  for (const auto& c : cases) {
    const std::string signedManifest = manifest(json::Json::array({snapshotModel()}), c.extra);
    // A separate clock per row, started from clock_, keeps the offsets from adding up across rows.
    exec::VirtualClock caller(clock_.wallNow());
    caller.advance(c.later);
    EXPECT_EQ(storeFailure([&] {
                VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(signedManifest), "llama-1b", "mlx_llm",
                                                               "t1", caller.wallNow());
              }),
              c.expected)
        << c.name;
  }
}

TEST_F(VerifiedModelStoreTest, ArtifactRules) {
  const std::string sha(64, 'a');
  // The entry states its size twice, in the supply block and in the artifact block; separate
  // arguments let a row make the two disagree.
  auto artifactModel = [&](const std::string& url, std::int64_t size, std::int64_t artifactSize) {
    return json::Json{{"id", "upscaler"},
                      {"workload_id", "coreml_upscale"},
                      {"supply", {{"kind", "artifact"}, {"url", url}, {"sha256", sha}, {"size_bytes", size}}},
                      {"artifact", {{"url", url}, {"sha256", sha}, {"size_bytes", artifactSize}}}};
  };
  auto read = [&](json::Json model) {
    return storeFailure([&] { VerifiedModelStore::artifactDescriptor({{"models", json::Json::array({model})}}, "upscaler", "coreml_upscale"); });
  };
  // 68,719,476,736 bytes is 64 GiB, a size that does not fit in 32 bits and is still accepted.
  EXPECT_EQ(read(artifactModel("https://cdn.example.net/w.bin", 68'719'476'736LL, 68'719'476'736LL)), std::nullopt);
  // Each refused row breaks one rule: plain http, a user name in the URL, sizes of 10 and 11 that
  // disagree, and a size of zero.
  EXPECT_EQ(read(artifactModel("http://cdn.example.net/w.bin", 10, 10)), Kind::modelUnavailable);
  EXPECT_EQ(read(artifactModel("https://user@cdn.example.net/w.bin", 10, 10)), Kind::modelUnavailable);
  EXPECT_EQ(read(artifactModel("https://cdn.example.net/w.bin", 10, 11)), Kind::modelUnavailable);
  EXPECT_EQ(read(artifactModel("https://cdn.example.net/w.bin", 0, 0)), Kind::modelUnavailable);

  std::ofstream(dir_ / "weights.bin") << "abc";
  VerifiedModelArtifactDescriptor descriptor{"upscaler", "coreml_upscale", "https://x/w", crypto::sha256Hex(std::string("abc")), 3};
  EXPECT_NO_THROW(VerifiedModelStore::verifyArtifact(descriptor, dir_ / "weights.bin"));
  // The size of 3 still fits the file, so only the digest comparison can refuse it.
  descriptor.sha256 = sha;
  EXPECT_EQ(storeFailure([&] { VerifiedModelStore::verifyArtifact(descriptor, dir_ / "weights.bin"); }),
            Kind::modelUnavailable);
}

TEST_F(VerifiedModelStoreTest, ChangedContentOrLinkedFileLeavesNoPrivateCopy) {
  const auto descriptor =
      VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest(json::Json::array({snapshotModel()}))),
                                                     "llama-1b", "mlx_llm", std::nullopt, clock_.wallNow());
  // The replacement has the same 5000 bytes in length, so a size check would pass and only hashing
  // can notice the change.
  std::ofstream(snapshotDir() / "weights/model.safetensors", std::ios::trunc) << std::string(5000, 'x');
  EXPECT_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor), std::exception);
  // Counts folders left in the scratch area under the copy's name prefix; a failed materialise
  // must remove what it had already copied.
  auto privateCopies = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(ComputeServicePrivateScratch::directory())) {
      count += entry.path().filename().string().rfind("tv-xpc-model-", 0) == 0;
    }
    return count;
  };
  EXPECT_EQ(privateCopies(), 0u);

  fs::remove(snapshotDir() / "config.json");
  std::ofstream(dir_ / "elsewhere.json") << contents_["config.json"];
  fs::create_symlink(dir_ / "elsewhere.json", snapshotDir() / "config.json");
  EXPECT_THROW(VerifiedModelStore::materialize(descriptor, snapshotDir()), VerifiedModelStore::StoreError);
  EXPECT_EQ(privateCopies(), 0u);
}

// The app (its own uid) and the service (the uid it is started with) find the
// same store: the app user's folder in the packaged shared root when it is a
// folder, else the development store in the own account's data.
TEST(VerifiedModelStoreContainerTest, TheAppUsersSharedFolderWhenThePackageMadeItElseTheDevelopmentStore) {
  testing::TempDir dir("store-container");
  // Points the development store into the temporary folder, so the expected fallback path is known
  // and the account's real data is not involved.
  files::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const fs::path system = dir / "var-lib";
  const fs::path shared = system / "io.tolvane.provider.group";
  // Sets up three situations under one root: 61300 has a folder, 61302 has a plain file and 61301
  // has nothing.
  fs::create_directories(shared / "61300");
  std::ofstream(shared / "61302") << "not a folder";
  const fs::path development = dir / "data" / "io.tolvane.provider.group";
  const struct {
    uid_t appUid;
    fs::path root;
    fs::path expected;
  } cases[] = {
      {61300, system, shared / "61300"},
      {61301, system, development},  // another app user's folder was not made
      {61302, system, development},  // a file under that name is no store
      {61300, dir / "no-such-root", development},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifiedModelStore::groupContainer(c.appUid, c.root), c.expected) << c.appUid << " in " << c.root;
  }

  // The process reads its own user's store until the service names the app's.
  EXPECT_EQ(VerifiedModelStore::storeAccount(), ::getuid());
  VerifiedModelStore::readStoreOf(61300);
  EXPECT_EQ(VerifiedModelStore::storeAccount(), 61300u);
  // The chosen account is process-wide, so it is put back for tests that run later in the same
  // process.
  VerifiedModelStore::readStoreOf(::getuid());
}

// Levels made below the shared folder keep its group and stay closed to
// others whatever the umask allows; elsewhere they are made as before.
TEST(VerifiedModelStoreContainerTest, StoreFoldersMadeInTheSharedFolderAreTheGroupsToReadAlone) {
  testing::TempDir dir("store-levels");
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // Set with chmod because the setgid bit on this parent is what marks the store as shared; the
  // `plain` tree below goes without it.
  ASSERT_EQ(::chmod(shared.c_str(), 02750), 0);
  // With this umask an ordinary new folder gets 0777 less 0022, that is 0755, which is open to
  // others. Shared levels must come out as 02750 all the same. The umask applies to the whole
  // process, so it is restored right after the two calls.
  const mode_t before = ::umask(0022);
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(shared / "VerifiedModels", "MLXLLM",
                                                                           std::string(64, 'a'));
  const fs::path plain = VerifiedModelStore::hostSnapshotDestination(dir / "plain" / "VerifiedModels", "MLXLLM",
                                                                     std::string(64, 'a'));
  ::umask(before);
  for (const fs::path& level : {shared / "VerifiedModels", shared / "VerifiedModels" / "snapshots",
                                destination.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
    // The mask 07777 drops the file type but keeps the setgid bit, which a mask of 0777 would
    // hide.
    EXPECT_EQ(st.st_mode & 07777, 02750u) << level;
  }
  EXPECT_FALSE(fs::exists(destination)) << "the snapshot folder itself is the stager's to make";
  struct stat st {};
  ASSERT_EQ(::stat(plain.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The answer is read from the last level made, so it also shows that the setgid bit was handed
  // down through each folder above it.
  EXPECT_TRUE(VerifiedModelStore::isSharedWithGroup(destination.parent_path()));
  EXPECT_FALSE(VerifiedModelStore::isSharedWithGroup(plain.parent_path()));
}

}  // namespace verified_model_store_test
}  // namespace tolvane
