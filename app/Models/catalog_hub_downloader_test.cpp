/*
 * Runs the downloader against a local hub server and examines the cache it leaves on disk, the
 * requests the server counted and the refusals reported through the task context. The fixture
 * serves a small model under the pinned revision of a real catalogue entry and points the
 * process-wide host list at that server. Disk space and host size come from fixed values, so the
 * outcome does not depend on the machine running the tests. Individual tests then change one
 * thing: the cache's prior state, the arguments, the host or the listing.
 */
#include "app/Models/catalog_hub_downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_artifact_network_policy.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Security/model_artifact_hosts.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/run_until_complete.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace catalog_hub_downloader_test {

namespace fs = std::filesystem;
using PolicyError = ModelArtifactNetworkPolicy::PolicyError;
using StageError = ModelSnapshotStager::StageError;

// Meant to pass the hardware check of whichever entry is picked below, so that a test fails on
// hardware only when it supplies a smaller host.
const HostCompute kRoomyHubHost{std::int64_t{1} << 40, 0, 128};

// Takes the first language model that also has a generated resource profile, so the tests follow
// the catalogue instead of naming a model. With no such entry the fixture cannot be built, and the
// throw says why.
MLXCatalogEntry hubLanguageEntry() {
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    if (entry.kind == MLXModelKind::llm && GeneratedModelResourceProfiles::profile(entry.id) != nullptr) return entry;
  }
  throw std::logic_error("no offered language model");
}

// Reports the same volume name for every path, so all requirements fall on one volume, with a
// fixed amount free. `freeBytes` is captured by value because the probe outlives this call.
DiskSpace::VolumeProbe hubVolumes(std::int64_t freeBytes) {
  return {[](const fs::path&) { return std::string("hub-volume"); }, [freeBytes](const fs::path&) { return freeBytes; }};
}

class CatalogHuggingFaceDownloaderTest : public ::testing::Test {
 protected:
  // Declared before `hub_`, which is built from it and must be destroyed first.
  testing::TestCoordinator server_{testing::ModelHubRoutes::serverOptions()};
  testing::ModelHubRoutes hub_{server_};
  testing::TempDir dir_{"catalog-hub"};
  MLXCatalogEntry entry_ = hubLanguageEntry();
  // The two tokenizer files have equal contents on purpose, to show blob sharing. README.md is
  // served and listed but matches none of the default patterns.
  std::map<std::string, std::string> contents_{{"config.json", R"({"model_type":"qwen3"})"},
                                               {"model.safetensors", std::string(100'000, 'w')},
                                               {"tokenizer.json", "{}"},
                                               {"tokenizer_config.json", "{}"},
                                               {"README.md", "# a model"}};
  // A member, like `full_`, because the downloader's environment keeps only a pointer to its
  // probe.
  DiskSpace::VolumeProbe plenty_ = hubVolumes(std::int64_t{1} << 50);
  DiskSpace::VolumeProbe full_ = hubVolumes(0);
  std::vector<std::string> patterns_{"*.json", "*.safetensors"};

  // The trust anchor lets the client accept the local server's certificate, and the override sends
  // hub requests to its port. Both are in place before any download starts.
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(server_.port()));
    for (const auto& [name, content] : contents_) hub_.serve(filePath(name), content);
    serveListing(listing());
  }
  // The override is process-wide, so leaving it set would send later tests to a server that no
  // longer exists.
  void TearDown() override { ModelArtifactHosts::setTestingOverride(std::nullopt); }

  // The pinned revision is part of the path, so a request for another commit would not reach the
  // served file.
  std::string filePath(const std::string& name) const {
    return "/" + entry_.repo + "/resolve/" + entry_.revision + "/" + name;
  }
  std::string listingPath() const { return "/api/models/" + entry_.repo + "/tree/" + entry_.revision; }
  // The hub's tree listing: large files carry their SHA-256; a folder and a
  // file inside one are listed too.
  json::Json listing() const {
    json::Json list = json::Json::array();
    for (const auto& [name, content] : contents_) {
      json::Json file = {{"type", "file"}, {"path", name}, {"size", content.size()}, {"oid", "0123"}};
      // Only the weights get a SHA-256 in the listing; the other files carry a placeholder `oid`
      // that is not a digest of their contents.
      if (name.ends_with(".safetensors")) file["lfs"] = {{"oid", crypto::sha256Hex(content)}, {"size", content.size()}};
      list.push_back(file);
    }
    list.push_back({{"type", "directory"}, {"path", "extra"}, {"size", 0}});
    list.push_back({{"type", "file"}, {"path", "extra/config.json"}, {"size", 2}});
    return list;
  }
  void serveListing(const json::Json& list) { hub_.serve(listingPath(), list.dump()); }

  // Keeps the address of `volumes`, so callers must pass a probe that outlives the download, such
  // as a fixture member.
  CatalogHuggingFaceDownloader downloader(const DiskSpace::VolumeProbe& volumes, HostCompute host = kRoomyHubHost) {
    CatalogHuggingFaceDownloader::Environment environment;
    environment.client = ModelArtifactHubClient({dir_ / "hub", {}});
    environment.host = host;
    environment.volumes = &volumes;
    return CatalogHuggingFaceDownloader(std::move(environment));
  }
  // Runs one download to its end on an io_context of its own. The downloader is taken by value and
  // so stays alive while its coroutine runs. `useLatest` is passed as true each time, so the tests
  // using this helper also show that it changes nothing. Refusals sent to the context's sink end
  // up in `refusals_`.
  fs::path download(CatalogHuggingFaceDownloader downloader, std::optional<std::string> revision = std::nullopt,
                    std::vector<double>* progress = nullptr, std::optional<std::vector<std::string>> patterns = {}) {
    asio::io_context io;
    return exec::runUntilComplete(
        io, downloader.download(exec::TaskContext().with(ModelStageRefusalTelemetry::Sink{
                                    [this](const ModelStageRefusal& refusal) { refusals_.push_back(refusal); }}),
                                entry_.repo, std::move(revision), patterns.value_or(patterns_),
                                true, [progress](double f) {
                                  if (progress) progress->push_back(f);
                                }));
  }
  std::vector<ModelStageRefusal> refusals_;  // what a job would quarantine
  // For a repository `org/name` this gives `hub/models--org--name/snapshots/<revision>`.
  fs::path snapshot() const { return dir_ / "hub" / ("models--" + entry_.repo.substr(0, entry_.repo.find('/')) + "--" +
                                                     entry_.repo.substr(entry_.repo.find('/') + 1)) / "snapshots" / entry_.revision; }
};

TEST_F(CatalogHuggingFaceDownloaderTest, FetchesThePinnedMatchingFilesIntoTheHubCache) {
  std::vector<double> progress;
  const fs::path folder = download(downloader(plenty_), std::nullopt, &progress);
  EXPECT_EQ(folder, snapshot());
  EXPECT_TRUE(MLXWeightsCache::isComplete(folder, false));
  EXPECT_FALSE(fs::exists(folder / "README.md")) << "no pattern names it";
  // The server would have delivered the file, so zero hits means that the patterns were applied
  // before any request for it.
  EXPECT_EQ(hub_.hits(filePath("README.md")), 0u);
  EXPECT_FALSE(fs::exists(folder / "extra")) << "files in folders are not fetched";
  const std::string weights = contents_.at("model.safetensors");
  // The link is relative: two levels up from `snapshots/<revision>` is the model's folder, which
  // holds `blobs`.
  EXPECT_EQ(fs::read_symlink(folder / "model.safetensors"), fs::path("../../blobs") / crypto::sha256Hex(weights));
  EXPECT_EQ(fs::file_size(folder / "model.safetensors"), weights.size());
  // Two files with equal contents share one blob.
  EXPECT_EQ(fs::read_symlink(folder / "tokenizer.json"), fs::read_symlink(folder / "tokenizer_config.json"));
  // The weights take 100,000 bytes, config.json 22 and the shared tokenizer blob 2, which makes
  // 100,024. Counting both tokenizer names, or following the links as well as the blobs, would
  // give more.
  EXPECT_EQ(MLXWeightsCache::sizeOnDisk(folder.parent_path().parent_path()),
            static_cast<std::int64_t>(weights.size() + contents_.at("config.json").size() + 2));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(DiskSpace::liveReservationCount(), 0u) << "the reservation ends with the call";

  // Complete already: no space is reserved (a full disk does not matter) and
  // no file is fetched again.
  EXPECT_EQ(download(downloader(full_), entry_.revision), folder);
  EXPECT_EQ(hub_.hits(filePath("model.safetensors")), 1u);
}

// A blob cut short under its digest name and a snapshot name left pointing at
// another blob (an earlier run killed midway) are replaced, not trusted.
TEST_F(CatalogHuggingFaceDownloaderTest, ADamagedCacheIsRepairedInPlace) {
  const std::string weights = contents_.at("model.safetensors");
  const fs::path blobs = snapshot().parent_path().parent_path() / "blobs";
  fs::create_directories(blobs);
  fs::create_directories(snapshot());
  // Ten of the 100,000 bytes under the full file's digest, so the name alone looks right. The
  // temporary stream closes at the end of the statement, so the bytes are written before the
  // download starts.
  std::ofstream(blobs / crypto::sha256Hex(weights)) << weights.substr(0, 10);
  // No blob of this name is created here, so the link dangles until the download replaces it.
  fs::create_symlink("../../blobs/" + std::string(64, 'e'), snapshot() / "model.safetensors");

  const fs::path folder = download(downloader(plenty_));
  EXPECT_TRUE(MLXWeightsCache::isComplete(folder, false));
  EXPECT_EQ(fs::read_symlink(folder / "model.safetensors"), fs::path("../../blobs") / crypto::sha256Hex(weights));
  EXPECT_EQ(fs::file_size(blobs / crypto::sha256Hex(weights)), weights.size());
  for (const auto& entry : fs::directory_iterator(blobs)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary name is left";
  }
}

// A case with a text in `expected` must end in a PolicyError with exactly that text. An empty one
// stands for an AdmissionError, whose wording is not compared. A PolicyError in an admission case
// fails because its message is not empty, and the reverse fails in the other handler.
TEST_F(CatalogHuggingFaceDownloaderTest, RefusesBeforeAnyRequest) {
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"a revision other than the pin, whatever useLatest says",
       [&] { download(downloader(plenty_), std::string(40, 'f')); },
       PolicyError::invalidModelRevision(std::string(40, 'f')).what()},
      {"a pattern with a path", [&] { download(downloader(plenty_), std::nullopt, nullptr, std::vector<std::string>{"../*.json"}); },
       PolicyError::invalidModelPath().what()},
      {"no pattern", [&] { download(downloader(plenty_), std::nullopt, nullptr, std::vector<std::string>{}); },
       PolicyError::invalidModelPath().what()},
      {"a machine below the profile",
       [&] { download(downloader(plenty_, HostCompute{std::int64_t{1} << 30, 0, 1})); }, ""},
      {"no disk space for an incomplete snapshot", [&] { download(downloader(full_)); }, ""},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.label;
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.what(), c.expected) << c.label;
    } catch (const ModelResourceProfile::AdmissionError& error) {
      EXPECT_EQ(c.expected, "") << c.label << ": " << error.what();
    }
  }
  // A repository the catalogue does not offer.
  asio::io_context io;
  // Called directly because the helper always passes the fixture's own repository. The downloader
  // is a named local so that it outlives the coroutine running on it.
  CatalogHuggingFaceDownloader unknown = downloader(plenty_);
  try {
    exec::runUntilComplete(io, unknown.download(exec::TaskContext(), "org/not-offered", std::nullopt, patterns_, false,
                                                nullptr));
    ADD_FAILURE();
  } catch (const PolicyError& error) {
    EXPECT_EQ(error, PolicyError::invalidModelRepository("org/not-offered"));
  }
  // Covers all the cases above at once: not even the listing was requested.
  EXPECT_EQ(hub_.hits(listingPath()), 0u);
  // The cache root was not created either, so these refusals leave nothing on disk.
  EXPECT_FALSE(fs::exists(dir_ / "hub"));
}

// Each case alters only what the listing says about the weights, while the served bytes stay the
// same. A wrong size in either direction and a wrong digest must each stop the file from getting
// its name in the snapshot.
TEST_F(CatalogHuggingFaceDownloaderTest, AFileUnlikeItsListingIsNotPlaced) {
  struct Case {
    std::string label;
    std::function<void(json::Json&)> edit;
    StageError::Kind kind;
  } cases[] = {
      {"listed smaller than served", [](json::Json& file) { file["size"] = 99'999; file["lfs"]["size"] = 99'999; },
       StageError::Kind::sizeMismatch},
      {"listed larger than served", [](json::Json& file) { file["size"] = 100'001; }, StageError::Kind::sizeMismatch},
      {"another digest", [](json::Json& file) { file["lfs"]["oid"] = std::string(64, 'a'); }, StageError::Kind::hashMismatch},
  };
  for (const auto& c : cases) {
    // A fresh listing for each case, so one edit does not carry over into the next. The cache
    // directory, by contrast, is shared by the rounds.
    json::Json list = listing();
    for (auto& file : list) {
      if (file["path"] == "model.safetensors") c.edit(file);
    }
    serveListing(list);
    refusals_.clear();
    try {
      download(downloader(plenty_));
      ADD_FAILURE() << c.label;
    } catch (const StageError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.label;
      // One refused file gives one report, carrying the hub's host and the same message as the
      // exception.
      ASSERT_EQ(refusals_.size(), 1u) << c.label;
      EXPECT_EQ(refusals_[0].host, ModelArtifactHosts::current().hubMainDomain) << c.label;
      EXPECT_EQ(refusals_[0].message, error.what()) << c.label;
    }
    // `lstat` looks at the name itself. `fs::exists` follows links and would report a dangling
    // link as absent, hiding a name that had been placed.
    struct stat st {};
    EXPECT_NE(::lstat((snapshot() / "model.safetensors").c_str(), &st), 0) << c.label;
    EXPECT_FALSE(MLXWeightsCache::isComplete(snapshot(), false)) << c.label;
  }
  // The reservation is released when the download ends in an exception, too.
  EXPECT_EQ(DiskSpace::liveReservationCount(), 0u);
}

// The bodies are an object instead of a list, a file entry without a size, an empty list and JSON
// cut off after its first character. All four must give the hub client's own error.
TEST_F(CatalogHuggingFaceDownloaderTest, AMalformedOrEmptyListingIsRefused) {
  for (const std::string& body : {std::string("{\"not\":\"a list\"}"), std::string("[{\"type\":\"file\",\"path\":\"config.json\"}]"),
                                 std::string("[]"), std::string("[")}) {
    hub_.serve(listingPath(), body);
    EXPECT_THROW(download(downloader(plenty_)), ModelArtifactHubClient::HubError) << body;
  }
  // One byte over the limit. This surfaces as a StageError and not a HubError, unlike the bodies
  // above.
  hub_.serveGenerated(listingPath(), ModelArtifactHubClient::kMaximumListingBytes + 1);
  EXPECT_THROW(download(downloader(plenty_)), StageError) << "a listing over its limit is not read";
}

}  // namespace catalog_hub_downloader_test
}  // namespace tolvane
