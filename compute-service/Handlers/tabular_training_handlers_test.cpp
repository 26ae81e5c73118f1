// The tabular training methods through the real service binary: the "tabular"
// job family module opened on the first job, the CSV handed over as a file
// descriptor and copied under its cap, the model handed back as a file.
#include "compute-service/Handlers/tabular_training_handlers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/Execution/classifier_training_contract.h"
#include "compute-service/TabularTraining/tabular_test_support.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr char kMethod[] = "executeCreateMLTrain:input:reply:";

class TabularTrainingHandlerTest : public ::testing::Test {
 protected:
  xpc::Message message(const XPCCreateMLTrainRequest& request, const fs::path& file) const {
    return testing::fileRequestMessage(request.encode(), file);
  }
  xpc::Message call(xpc::Connection& connection, xpc::Message m) const {
    return testing::awaitReply(connection, kMethod, std::move(m));
  }
  // The error code a fresh service process answers (a process serves one
  // job), or -1 for an answer.
  int refusal(const fs::path& file) {
    const std::string socket = "cs-" + std::to_string(++services_) + ".sock";
    xpc::ServiceActivator activator(dir_ / socket, COMPUTE_SERVICE_PATH);
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    try {
      call(*connection, message(XPCCreateMLTrainRequest{"tabular-2", "label", "classify", 100'000}, file));
    } catch (const xpc::IpcError& error) {
      EXPECT_EQ(error.domain(), "XPCCreateMLTrainContractError");
      return error.code();
    }
    return -1;
  }
  fs::path sparse(const std::string& name, std::uintmax_t bytes) const { return testing::sparseFile(dir_ / name, bytes); }
  std::size_t leftovers() const { return testing::filesNamedLike(dir_.path(), {"tv-xpc-createml"}); }

  testing::SpawnedServiceStore store_{"tabular-service", "router-test-tabular"};
  const testing::TempDir& dir_ = store_.dir();
  int services_ = 0;
  files::testing::ScopedEnv passive_{"OMP_WAIT_POLICY", std::string("passive")};
};

TEST_F(TabularTrainingHandlerTest, TheModelComesBackAsAFileBesideTheFigures) {
  const auto table = tabular::testing::generateTable(400, 8);
  std::ofstream(dir_ / "table.csv", std::ios::binary) << table.csv;
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
  const XPCCreateMLTrainRequest request{"tabular-1", "value", "regress", 100'000};
  xpc::Message answer = call(*connection, message(request, dir_ / "table.csv"));
  ASSERT_EQ(answer.blobs.size(), 1u);
  ASSERT_EQ(answer.fds.size(), 1u);
  const auto response = testing::replyRecord<XPCCreateMLTrainResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "tabular-1");
  EXPECT_EQ(response.rowCount, 400);
  EXPECT_TRUE(response.rootMeanSquaredError);
  struct stat status {};
  ASSERT_EQ(::fstat(answer.fds[0].get(), &status), 0);
  EXPECT_EQ(status.st_size, response.modelBytes);
  std::string model(static_cast<std::size_t>(status.st_size), '\0');
  ASSERT_EQ(::pread(answer.fds[0].get(), model.data(), model.size(), 0), status.st_size);
  EXPECT_EQ(tabular::testing::ReloadedForest(model).attribute("task_kind"), "regress");
}

// The cap is the handed-over file's size, checked before a byte is copied: a
// sparse gigabyte is refused at once. Exactly 50 MiB is copied (and then is
// no table); one byte more is refused as too large. Nothing stays behind.
TEST_F(TabularTrainingHandlerTest, TheCSVCapIsCheckedBeforeCopying) {
  constexpr int kInvalidInput = 2, kInputTooLarge = 3;
  EXPECT_EQ(refusal(sparse("gigabyte.csv", 1'073'741'824)), kInputTooLarge);
  EXPECT_EQ(refusal(sparse("over.csv", 52'428'801)), kInputTooLarge);
  EXPECT_EQ(refusal(sparse("empty.csv", 0)), kInputTooLarge);
  EXPECT_EQ(refusal(sparse("limit.csv", 52'428'800)), kInvalidInput);
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace tolvane
