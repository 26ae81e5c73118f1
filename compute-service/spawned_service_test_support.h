// Test support for jobs through the real service binary: the environment the
// spawned service inherits (TMPDIR, its data and state folders, the router
// key that signs its model manifests), model snapshots placed in its verified
// model store with a signed manifest naming them, and calls with a deadline.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/bundle_identity.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/sha256.h"
#include "platform/files/scoped_env.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/service_socket.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

class SpawnedServiceStore {
 public:
  // `signerID` names the router key that signs the manifests.
  SpawnedServiceStore(const std::string& name, const std::string& signerID) : dir_(name), signer_(signerID) {
    keys_.emplace("TOLVANE_TEST_ROUTER_KEYS", signer_.routerKeyEnvironmentEntry());
  }

  const TempDir& dir() const { return dir_; }
  const EnvelopeSigner& signer() const { return signer_; }

  // Moves `modelDirectory` into the store as a snapshot of `framework` and
  // returns the manifest entry that offers it as `modelID` for `workloadID`.
  json::Json addSnapshot(const std::filesystem::path& modelDirectory, const std::string& framework,
                         const std::string& modelID, const std::string& workloadID) const;

  // The signed model manifest that lists `models`.
  std::string manifest(const json::Json& models) const {
    return signer_.sign("model-manifest", {{"models", models}}, EnvelopeSigner::Domain::modelManifest).dump();
  }

 private:
  TempDir dir_;
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  files::testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  files::testing::ScopedEnv state_{"XDG_STATE_HOME", (dir_ / "state").string()};
  files::testing::ScopedEnv unitState_{"STATE_DIRECTORY", std::nullopt};
  EnvelopeSigner signer_;
  std::optional<files::testing::ScopedEnv> keys_;
};

// The files below `modelDirectory` with their digests and sizes, by path.
inline std::vector<ModelSnapshotDescriptor::File> snapshotFiles(const std::filesystem::path& modelDirectory) {
  namespace fs = std::filesystem;
  std::vector<ModelSnapshotDescriptor::File> files;
  for (const auto& entry : fs::recursive_directory_iterator(modelDirectory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    files.push_back({fs::relative(entry.path(), modelDirectory).string(), crypto::sha256Hex(bytes),
                     static_cast<std::int64_t>(bytes.size()), {}, {}, {}, {}});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// The manifest entry that offers the snapshot of `files` as `modelID` for `workloadID`.
inline json::Json snapshotEntry(const std::vector<ModelSnapshotDescriptor::File>& files, const std::string& framework,
                                const std::string& modelID, const std::string& workloadID) {
  json::Json listed = json::Json::array();
  for (const auto& f : files) listed.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
  return {{"id", modelID},
          {"workload_id", workloadID},
          {"supply",
           {{"kind", "snapshot"},
            {"framework", framework},
            {"repo", "org/" + modelID},
            {"revision", std::string(40, 'b')},
            {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files)},
            {"files", listed}}}};
}

inline json::Json SpawnedServiceStore::addSnapshot(const std::filesystem::path& modelDirectory,
                                                   const std::string& framework, const std::string& modelID,
                                                   const std::string& workloadID) const {
  namespace fs = std::filesystem;
  const auto files = snapshotFiles(modelDirectory);
  const fs::path snapshots = dir_ / "data" / (std::string(kAppBundleIdentifier) + ".group") / "VerifiedModels" /
                             "snapshots" / framework;
  fs::create_directories(snapshots);
  fs::rename(modelDirectory, snapshots / ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  return snapshotEntry(files, framework, modelID, workloadID);
}

// The service binary laid out under `root` as the service unit installs it
// (<root>/libexec/tolvane, its job family modules beside it) with the speech
// lexicon bundle copied to <root>/share/tolvane, where the speech package
// looks for it. Removed with the object.
class InstalledSpeechService {
 public:
  InstalledSpeechService(std::filesystem::path root, const std::filesystem::path& serviceBinary,
                         const std::filesystem::path& lexiconBundle)
      : root_(std::move(root)) {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    fs::create_directories(executable().parent_path());
    fs::copy_file(serviceBinary, executable());
    for (const auto& entry : fs::directory_iterator(serviceBinary.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libtolvane-jobs-") && name.ends_with(".so"))
        fs::copy_file(entry.path(), executable().parent_path() / name);
    }
    fs::create_directories(root_ / "share" / "tolvane");
    fs::copy(lexiconBundle, root_ / "share" / "tolvane" / "Voxmere_Lexora.bundle", fs::copy_options::recursive);
  }
  ~InstalledSpeechService() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  InstalledSpeechService(const InstalledSpeechService&) = delete;
  InstalledSpeechService& operator=(const InstalledSpeechService&) = delete;
  std::filesystem::path executable() const { return root_ / "libexec" / "tolvane" / "TolvaneComputeService"; }

 private:
  std::filesystem::path root_;
};

// A connection to the service the activator spawns from `executable`.
inline std::shared_ptr<xpc::Connection> openComputeService(xpc::ServiceActivator& activator,
                                                           const std::string& executable) {
  return xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                     xpc::PeerRequirement::sameUser(executable));
}

// The same opening as a runner's connector: the hello is awaited, not
// blocked on. `activator` must outlive the connector.
inline std::function<asio::awaitable<std::shared_ptr<xpc::Connection>>()> computeServiceConnector(
    xpc::ServiceActivator& activator, std::string executable) {
  return [&activator, executable = std::move(executable)] {
    return xpc::Connection::openClientAsync(activator.connect(), computeServiceMethodTableHash(),
                                            xpc::PeerRequirement::sameUser(executable));
  };
}

inline xpc::Message requestMessage(const std::string& json) {
  xpc::Message m;
  m.blobs.emplace_back(json.begin(), json.end());
  return m;
}

// A request with one handed-over file, opened read-only.
inline xpc::Message fileRequestMessage(const std::string& json, const std::filesystem::path& file) {
  xpc::Message m = requestMessage(json);
  m.fds.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return m;
}

// The whole reply to `m`; an error reply throws its xpc::IpcError.
inline xpc::Message awaitReply(xpc::Connection& connection, const std::string& method, xpc::Message m,
                               std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto reply = connection.call(method, std::move(m));
  if (reply.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("no reply");
  return reply.get();
}

// A file of `bytes` bytes that takes no room, for the size caps.
inline std::filesystem::path sparseFile(const std::filesystem::path& file, std::uintmax_t bytes) {
  { std::ofstream create(file); }
  std::filesystem::resize_file(file, bytes);
  return file;
}

// How many files below `dir` a job left: names starting with one of `prefixes`.
inline std::size_t filesNamedLike(const std::filesystem::path& dir, std::initializer_list<std::string_view> prefixes) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const std::string_view prefix : prefixes)
      if (name.starts_with(prefix)) {
        ++n;
        break;
      }
  }
  return n;
}

// The test router's sealer for the executor key this service process
// registers (its key id "executor-key-1"), signing with `signer`.
inline TestSealer executorSealer(xpc::Connection& connection, const EnvelopeSigner& signer,
                                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const xpc::Message keyAnswer = awaitReply(connection, "sealedExecutorKeyRegistration:", xpc::Message{}, deadline);
  const auto registration = SealedExecutorKeyRegistration::fromJson(
      json::parse(std::string(keyAnswer.blobs.at(0).begin(), keyAnswer.blobs.at(0).end())));
  return TestSealer(crypto::P256PublicKey::fromX963(json::base64UrlDecode(registration.publicKeyX963B64).value()),
                    "executor-key-1", signer);
}

// The reply's data; an error reply throws its xpc::IpcError.
inline std::string callComputeService(xpc::Connection& connection, const std::string& method, const std::string& json,
                                      std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto reply = connection.call(method, requestMessage(json));
  if (reply.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("no reply in time");
  const xpc::Message answer = reply.get();
  if (answer.blobs.empty()) throw std::runtime_error("reply without data");
  return std::string(answer.blobs[0].begin(), answer.blobs[0].end());
}

// The error code of a refused call (its domain in `domain`), -1 when it was answered.
inline int computeServiceErrorCode(xpc::Connection& connection, const std::string& method, const std::string& json,
                                   std::string* domain) {
  try {
    callComputeService(connection, method, json);
  } catch (const xpc::IpcError& error) {
    *domain = error.domain();
    return error.code();
  }
  return -1;
}

}  // namespace tolvane::testing
