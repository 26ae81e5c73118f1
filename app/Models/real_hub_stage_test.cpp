// A real snapshot from the real model hub through the app's own downloader:
// a test catalogue row pinned at the hub's main commit of a small chat model,
// its files and tree digest taken from the reference client's copy (the
// fetch step), staged file by file from the hub host compiled into the build
// through the system resolver, the address policy and the system trust
// store, qualified against the pin, then a chat job on the staged folder.
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_resource_profile.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/Security/verified_model_store.h"
#include "engine/c_api/nerrin.h"
#include "platform/crypto/sha256.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/realmodel/real_model.h"

namespace tolvane {
namespace real_hub_stage_test {

namespace fs = std::filesystem;

constexpr const char* kRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr const char* kModelID = "smollm2-135m-instruct";
// What the engine's tokenizer said of this model's tokenizer.json before it
// learnt its digit pre-tokenizer; only this refusal skips the chat part.
constexpr const char* kKnownTokenizerGap = "unsupported pre_tokenizer 'Digits'";

// Hashes in pieces of 1 MiB, so a weights file of any size needs only one buffer in memory.
std::string fileSHA256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  // The last read of a file usually comes up short and fails, yet gcount still tells how many
  // bytes arrived, so the second condition lets that tail be hashed. A file of 2.5 MiB gives two
  // full reads and one of 524288 bytes; the read after that gets nothing and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return crypto::toHex(digest.finish());
}

// The reference client's copy, file by file (it links each name to a blob).
std::vector<ModelSnapshotDescriptor::File> filesOf(const fs::path& folder) {
  std::vector<ModelSnapshotDescriptor::File> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!fs::is_regular_file(entry.path())) continue;  // follows the links
    // The relative path is worked out from the text alone, so it keeps the snapshot's file name
    // and does not resolve a link to its blob. The hash and the size do follow the link and
    // describe the blob's content.
    files.push_back({entry.path().lexically_relative(folder).string(), fileSHA256(entry.path()),
                     static_cast<std::int64_t>(fs::file_size(entry.path()))});
  }
  // Directory iteration has no specified order, so sorting by path gives the reference copy and
  // the staged folder lists that can be compared.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Carries the engine's documents from the callback to the waiting test. `lock` guards both
// `documents` and `receipt`. The engine holds only a raw pointer to this object, so it must
// outlive the callbacks.
struct ServiceEvents {
  std::vector<std::string> documents;
  std::mutex lock;
  std::condition_variable done;
  bool receipt = false;
};

// Matches the engine's C callback type, with the ServiceEvents passed as `context`. The text is
// copied by its length, so it needs no terminator and is not used after the call returns.
void collect(void* context, const char* text, size_t length) {
  auto* events = static_cast<ServiceEvents*>(context);
  std::lock_guard guard(events->lock);
  events->documents.emplace_back(text, length);
  // A plain search for the quoted word decides when to wake the test; the documents are parsed
  // only after the wait. The flag is set under the lock, so the waiter cannot miss it between its
  // check and its sleep.
  if (events->documents.back().find("\"receipt\"") != std::string::npos) {
    events->receipt = true;
    events->done.notify_all();
  }
}

TEST(RealHubStageTest, StagesThePinnedSnapshotFromTheHubAndRunsAChatJobOnIt) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, kRepo);
  // Stops unless the hub host in use is the deployment's own, since a snapshot from a substitute
  // host would say nothing about the real hub.
  ASSERT_EQ(ModelArtifactHosts::current().hubMainDomain, ModelArtifactHosts::deployment().hubMainDomain);
  const auto files = filesOf(model.folder);
  ASSERT_FALSE(files.empty());
  std::int64_t weights = 0;
  // Only the .safetensors files count as weights. The sum goes into the resource profile in bytes
  // and into the catalogue row in units of 1e9 bytes, so 270000000 bytes would become 0.27 there.
  for (const auto& file : files) weights += file.path.ends_with(".safetensors") ? file.sizeBytes : 0;
  // The tree digest comes from the reference client's files, so the download is later held against
  // a copy that the app's own downloader did not make.
  const ModelSnapshotDescriptor descriptor("MLXLLM", kRepo, model.commit, files,
                                           ModelSnapshotDescriptor::canonicalTreeSHA256(files));

  // The test's catalogue row, offered, pinned and profiled like the build's own.
  MLXModelCatalog::addForTesting({kModelID, kRepo, model.commit, MLXModelKind::llm, 1, weights / 1e9});
  GeneratedOfferingPolicy::offerForTesting("mlx_llm", {kModelID});
  // The pin repeats the descriptor's kind, repository, commit and tree digest. The admission check
  // below compares the descriptor with the pin for this model id, so the pin has to be set first.
  GeneratedOfferingPolicy::setTestingPin(kModelID,
                                         GeneratedOfferingPolicy::SnapshotPin{"MLXLLM", kRepo, model.commit,
                                                                              descriptor.treeSHA256});
  GeneratedModelResourceProfiles::addForTesting(kModelID, {model.commit, 1, 1, weights, 92160, false});
  ASSERT_TRUE(ModelDownloadAdmission::matchesQualificationPin(descriptor, kModelID));

  testing::TempDir dir{"real-hub-stage"};
  // TMPDIR is redirected before the scratch directory is looked up and created on the next line.
  files::testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  fs::create_directories(ComputeServicePrivateScratch::directory());
  const fs::path root = dir / "VerifiedModels";
  // The destination is derived from the tree digest, so it is known before anything is downloaded
  // and can be compared with the path that staging returns.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(root, "MLXLLM", descriptor.treeSHA256);
  ModelSnapshotStager::StageOptions options;
  options.qualification = true;
  // The host figures are given here and not measured. The shift is done in 64 bits because 64 <<
  // 30, which is 64 GiB, does not fit a 32-bit int.
  options.host = HostCompute{std::int64_t{64} << 30, 0, 16};
  fs::path staged;
  try {
    staged = testing::runSync(ModelSnapshotStager::stage(exec::TaskContext(), descriptor, destination, options));
  } catch (const ModelSnapshotStager::StageError& error) {
    // A 403 or 404 means the hub does not serve this commit to the test, which tells nothing about
    // the stager, so the test is skipped. Any other failure is rethrown and fails the test.
    if (error.kind() == ModelSnapshotStager::StageError::Kind::httpStatus &&
        (error.status() == 403 || error.status() == 404)) {
      GTEST_SKIP() << "the hub answered " << error.status() << " for " << kRepo << " at " << model.commit;
    }
    throw;
  }
  ASSERT_EQ(staged, destination);
  // File by file and by tree digest, as a job checks a shared snapshot.
  ModelSnapshotStager::verify(descriptor, staged);
  // Hashes the staged files again with the test's own code, so the result does not rest on the
  // stager's verify alone. The loop walks the reference list, so a file missing from the staged
  // folder shows up here.
  for (const auto& file : files) {
    EXPECT_EQ(fileSHA256(staged / file.path), file.sha256) << file.path;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(staged / file.path)), file.sizeBytes) << file.path;
  }
  // This list is read from the staged folder itself, so an extra file, which the loop above would
  // not notice, changes the digest.
  EXPECT_EQ(ModelSnapshotDescriptor::canonicalTreeSHA256(filesOf(staged)), descriptor.treeSHA256);
  // A finished stage must leave no staging directory behind under the store root.
  EXPECT_TRUE(SharedModelStoreLayout::stagingDirectories(root).empty());

  // A chat job on the staged folder through the engine's request service.
  const std::string artifact = "sha256:" + descriptor.treeSHA256;
  // The engine is pointed straight at the staged folder. The id, revision and artifact digest
  // given here are repeated in the start message's model object, so the request names this entry.
  const std::string config = json::Json{{"backend", "cpu"},
                                        {"max_context", 512},
                                        {"text_flush_ms", 0},
                                        {"models", json::Json::array({json::Json{{"id", kModelID},
                                                                                 {"revision", model.commit},
                                                                                 {"artifact_digest", artifact},
                                                                                 {"directory", staged.string()}}})}}
                                 .dump();
  nerrin_service* service = nullptr;
  if (nerrin_service_create(config.data(), config.size(), &service) != 0) {
    const std::string error = nerrin_last_error();
    if (error.find(kKnownTokenizerGap) != std::string::npos) {
      GTEST_SKIP() << "staged and qualified; the chat job needs the engine's tokenizer to read this model's "
                      "tokenizer.json: "
                   << error;
    }
    FAIL() << error;
  }
  // The deadline is the first moment of 2100 in UTC, one second after the stated creation time, so
  // it cannot pass during the run; the two-minute wait below is what bounds the test. Temperature
  // 0 asks for the likeliest token at each step, which keeps the answer repeatable, and
  // context_tokens equals the max_context of 512 in the configuration.
  const json::Json start = {
      {"schema_version", 1},
      {"message_type", "start"},
      {"request_id", "chat"},
      {"task_id", "real-hub-stage"},
      {"operation", "llm.generate"},
      {"runtime_revision", std::string(64, 'a')},
      {"created_at_unix_ms", 4102444799000},
      {"deadline_unix_ms", 4102444800000},
      {"model",
       {{"id", kModelID}, {"revision", model.commit}, {"artifact_digest", artifact}, {"adapter_id", "base"},
        {"quantization", "bf16"}}},
      {"messages", json::Json::array({json::Json{{"role", "user"}, {"content", "What is the capital of France?"}}})},
      {"sampling", {{"temperature", 0.0}, {"top_p", 1.0}, {"seed", nullptr}, {"stop", json::Json::array()}}},
      {"objective",
       {{"workload_class", "interactive"}, {"context_tokens", 512}, {"max_output_tokens", 24}, {"batch_size", 1}}},
      {"memory", {{"max_runtime_memory_bytes", std::int64_t{4} << 30}, {"ssd_offload", "disabled"}}},
      {"deployment_mode", "supported"}};
  const std::string startText = start.dump();
  ServiceEvents events;
  ASSERT_EQ(nerrin_service_start(service, startText.data(), startText.size(), collect, &events), 0)
      << nerrin_last_error();
  {
    std::unique_lock guard(events.lock);
    // The predicate covers a receipt that arrived before the wait began as well as spurious
    // wakeups. Waiting releases the lock, so `collect` can go on adding documents.
    ASSERT_TRUE(events.done.wait_for(guard, std::chrono::minutes(2), [&] { return events.receipt; }));
  }
  // Comes before the loop below, which reads the documents without the lock and so relies on no
  // further callback arriving.
  nerrin_service_free(service);
  std::string text;
  std::string status;
  for (const auto& document : events.documents) {
    const json::Json event = json::parse(document);
    if (event.value("message_type", "") == "receipt") status = event.value("status", "");
    // The deltas are joined in order of arrival before the search, because a word may be split
    // between two of them, such as "Par" and "is".
    if (const auto delta = event.find("text_delta"); delta != event.end() && delta->is_string()) {
      text += delta->get<std::string>();
    }
  }
  EXPECT_EQ(status, "completed") << events.documents.back();
  EXPECT_NE(text.find("Paris"), std::string::npos) << text;
  std::cout << "chat answer: " << text << "\n";
}

}  // namespace real_hub_stage_test
}  // namespace tolvane
