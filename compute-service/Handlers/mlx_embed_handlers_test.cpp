// executeMLXEmbed:reply: through the real service binary: a signed model
// manifest, a tiny embedding model in the verified model store, the private
// copy, the resident model between two jobs and the contract's own errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/embedding_contract.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/bundle_identity.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#include "platform/crypto/sha256.h"
#include "platform/files/scoped_env.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/service_socket.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MLXEmbedHandlerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"mlx-embed-service"};
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  files::testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testing::EnvelopeSigner signer_{"router-test-embed"};
  files::testing::ScopedEnv keys_{"TOLVANE_TEST_ROUTER_KEYS", signer_.routerKeyEnvironmentEntry()};
  json::Json files_ = json::Json::array();
  std::string tree_;

  void SetUp() override {
    const fs::path model = dir_ / "model";
    array::testing::writeTinyEncoder(model, true);
    std::vector<ModelSnapshotDescriptor::File> files;
    for (const auto& entry : fs::recursive_directory_iterator(model)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = fileBytes(entry.path());
      files.push_back({fs::relative(entry.path(), model).string(), crypto::sha256Hex(bytes),
                       static_cast<std::int64_t>(bytes.size()), {}, {}, {}, {}});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& f : files) files_.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
    tree_ = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    const fs::path snapshots = dir_ / "data" / (std::string(kAppBundleIdentifier) + ".group") / "VerifiedModels" /
                               "snapshots" / "MLXEmbedding";
    fs::create_directories(snapshots);
    fs::rename(model, snapshots / tree_);
  }

  std::string manifest() const {
    const json::Json model = {{"id", "minilm-l6-v2"},
                              {"workload_id", "llama_embed"},
                              {"supply",
                               {{"kind", "snapshot"},
                                {"framework", "MLXEmbedding"},
                                {"repo", "org/minilm"},
                                {"revision", std::string(40, 'b')},
                                {"tree_sha256", tree_},
                                {"files", files_}}}};
    return signer_.sign("model-manifest", {{"models", json::Json::array({model})}},
                        testing::EnvelopeSigner::Domain::modelManifest)
        .dump();
  }

  XPCMLXEmbedRequest request(std::vector<std::string> inputs) const {
    XPCMLXEmbedRequest r;
    r.taskID = "embed-task-1";
    r.modelID = "minilm-l6-v2";
    r.signedManifestJSON = manifest();
    r.inputs = std::move(inputs);
    return r;
  }

  static std::shared_ptr<xpc::Connection> openService(xpc::ServiceActivator& activator) {
    return xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  }

  static xpc::Message message(const std::string& json) {
    xpc::Message m;
    m.blobs.emplace_back(json.begin(), json.end());
    return m;
  }

  static std::string call(xpc::Connection& connection, const std::string& json) {
    auto reply = connection.call("executeMLXEmbed:reply:", message(json));
    if (reply.wait_for(120s) != std::future_status::ready) throw std::runtime_error("no reply within 120 s");
    const xpc::Message answer = reply.get();
    if (answer.blobs.empty()) throw std::runtime_error("reply without data");
    return std::string(answer.blobs[0].begin(), answer.blobs[0].end());
  }

  static int errorCode(xpc::Connection& connection, const std::string& json, std::string* domain) {
    try {
      call(connection, json);
    } catch (const xpc::IpcError& error) {
      *domain = error.domain();
      return error.code();
    }
    return -1;
  }
};

TEST_F(MLXEmbedHandlerTest, EmbedsThroughTheServiceAndKeepsTheModelResident) {
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = openService(activator);

  const XPCMLXEmbedRequest first = request({"Hello world", array::testing::textOfTokens(300)});
  const XPCMLXEmbedResponse a = XPCMLXEmbedResponse::fromJson(json::parse(call(*connection, first.encode())));
  EXPECT_NO_THROW(a.validate(first));
  EXPECT_EQ(a.residentHit, false);
  const json::Json document = json::parse(a.inlineResultJSON);
  EXPECT_EQ(document["tolvane"]["truncated_inputs"], 1);
  for (const auto& entry : document["data"]) {
    double sum = 0;
    for (const auto& x : entry["embedding"]) sum += x.get<double>() * x.get<double>();
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }

  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tv-xpc-model-")) << "private model copy left behind";

  // One job per connection; the process stays with its model for the next one.
  const int pid = activator.ensureRunning();
  connection.reset();
  auto next = openService(activator);
  const XPCMLXEmbedRequest second = request({"Hello world"});
  const XPCMLXEmbedResponse b = XPCMLXEmbedResponse::fromJson(json::parse(call(*next, second.encode())));
  EXPECT_EQ(activator.ensureRunning(), pid);
  EXPECT_EQ(b.residentHit, true);
  EXPECT_EQ(json::parse(b.inlineResultJSON)["data"][0], document["data"][0]);
}

TEST_F(MLXEmbedHandlerTest, AnswersContractErrorsAndMalformedRequests) {
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = openService(activator);
  std::string domain;
  EXPECT_EQ(errorCode(*connection, request({}).encode(), &domain),
            static_cast<int>(XPCMLXEmbedContractError::invalidInputs));
  EXPECT_EQ(domain, "XPCMLXEmbedContractError");
  EXPECT_EQ(errorCode(*connection, "{not json", &domain), static_cast<int>(ComputeServiceError::malformedRequest));
  EXPECT_EQ(domain, kComputeServiceErrorDomain);
}

}  // namespace
}  // namespace tolvane
