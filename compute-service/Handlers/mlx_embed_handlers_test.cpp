// executeMLXEmbed:reply: through the real service binary: a signed model
// manifest, a tiny embedding model in the verified model store, the private
// copy, the resident model between two jobs and the contract's own errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/embedding_contract.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#include "compute-service/JobFamilies/job_family_module.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/files/scoped_env.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class MLXEmbedHandlerTest : public ::testing::Test {
 protected:
  testing::SpawnedServiceStore store_{"mlx-embed-service", "router-test-embed"};
  // Residency is what these tests check: the service must not give up its
  // model because other builds press on this machine's memory.
  files::testing::ScopedEnv pressure_{"TOLVANE_TEST_MEMORY_PRESSURE", "off"};
  const testing::TempDir& dir_ = store_.dir();
  json::Json model_;

  void SetUp() override {
    const fs::path model = dir_ / "model";
    array::testing::writeTinyEncoder(model, true);
    model_ = store_.addSnapshot(model, "MLXEmbedding", "minilm-l6-v2", "llama_embed");
  }

  XPCMLXEmbedRequest request(std::vector<std::string> inputs) const {
    XPCMLXEmbedRequest r;
    r.taskID = "embed-task-1";
    r.modelID = "minilm-l6-v2";
    r.signedManifestJSON = store_.manifest(json::Json::array({model_}));
    r.inputs = std::move(inputs);
    return r;
  }

  static std::shared_ptr<xpc::Connection> openService(xpc::ServiceActivator& activator) {
    return testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
  }

  static std::string call(xpc::Connection& connection, const std::string& json) {
    return testing::callComputeService(connection, "executeMLXEmbed:reply:", json);
  }

  static int errorCode(xpc::Connection& connection, const std::string& json, std::string* domain) {
    return testing::computeServiceErrorCode(connection, "executeMLXEmbed:reply:", json, domain);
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
  // The first call embedded the text beside a longer one, so its padded shape (and with it the
  // blocking of the matrix products) differed: the same vector, up to rounding.
  const json::Json again = json::parse(b.inlineResultJSON)["data"][0]["embedding"];
  const json::Json before = document["data"][0]["embedding"];
  ASSERT_EQ(again.size(), before.size());
  for (std::size_t i = 0; i < again.size(); ++i)
    EXPECT_NEAR(again[i].get<double>(), before[i].get<double>(), 1e-6) << "component " << i;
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

// The service as installed, with its array module spoiled after the build:
// the embedding is refused with the reason, naming the file.
TEST_F(MLXEmbedHandlerTest, ASpoiledArrayModuleBesideTheServiceIsRefusedWithItsReason) {
  using families::JobFamilyRefusal;
  struct Case {
    const char* name;
    std::function<void(const fs::path& module)> spoil;
    JobFamilyRefusal refusal;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"group-writable", [](const fs::path& m) { fs::permissions(m, fs::perms(0775)); },
       JobFamilyRefusal::writableByOthers, "is writable by its group or by others"},
      {"one byte changed",
       [](const fs::path& m) {
         std::fstream file(m, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file.put('\x5a');
       },
       JobFamilyRefusal::hashMismatch, "is not the module this service was built with"},
  };
  const fs::path service = fs::path(COMPUTE_SERVICE_PATH);
  const fs::path module = service.parent_path() / "libtolvane-jobs-array.so";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On disk beside the build, where the service can be linked, not copied.
    const fs::path folder = fs::path(EMBED_TEST_WORK_DIR) / ("installed-" + std::string(c.name));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    std::error_code linked;
    fs::create_hard_link(service, folder / service.filename(), linked);
    if (linked) fs::copy_file(service, folder / service.filename());
    fs::copy_file(module, folder / module.filename());
    fs::permissions(folder / module.filename(), fs::perms(0755));
    c.spoil(folder / module.filename());

    const std::string installed = (folder / service.filename()).string();
    xpc::ServiceActivator activator(dir_ / "cs.sock", installed);
    auto connection = testing::openComputeService(activator, installed);
    try {
      call(*connection, request({"Hello world"}).encode());
      ADD_FAILURE() << "embedded with a spoiled module";
    } catch (const xpc::IpcError& error) {
      EXPECT_EQ(error.domain(), families::kJobFamilyErrorDomain);
      EXPECT_EQ(error.code(), static_cast<int>(c.refusal));
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("libtolvane-jobs-array.so"), std::string::npos) << error.what();
    }
    connection.reset();
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace tolvane
