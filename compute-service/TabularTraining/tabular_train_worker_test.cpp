/*
 * Runs the training worker end to end on generated tables, then reloads each trained forest in
 * XGBoost and scores the held-out rows itself, so the reported figures are checked apart from the
 * worker's own arithmetic. The fixture sets TMPDIR to a temporary directory before it creates the
 * scratch directory, and the refusal and stop tests count what is left there afterwards. A
 * successful call hands its model file to the caller, so whoever receives one removes it. Refusals
 * go through one helper that turns the thrown contract error into its code.
 */
#include "compute-service/TabularTraining/tabular_train_worker.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "compute-service/TabularTraining/tabular_test_support.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::tabular {
namespace {

namespace fs = std::filesystem;
using testing::Row;

class TabularTrainWorkerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so TMPDIR is already set when the scratch directory is
  // looked up and created.
  void SetUp() override { fs::create_directories(ComputeServicePrivateScratch::directory()); }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on file
  // before the path is returned. Reusing a name replaces the earlier table.
  fs::path write(const std::string& bytes, const std::string& name = "table.csv") {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The default row limit lies above every table generated here; the refusal test passes 19 and 20
  // to meet the limit exactly.
  static XPCCreateMLTrainRequest request(std::string target, std::string kind = "classify", std::int64_t rows = 100'000) {
    return XPCCreateMLTrainRequest{"task-1", std::move(target), std::move(kind), rows};
  }
  // The worker's error code, or -1 when it succeeded (its model removed).
  int failure(const XPCCreateMLTrainRequest& r, const fs::path& csv) {
    try {
      // Removing the model at once keeps a successful call from showing up in a later
      // scratchFiles() count.
      fs::remove(SystemCreateMLTrainWorker::execute(r, csv, *exec::systemClock()).modelURL);
    } catch (const contracts::ContractError& error) {
      // The domain is checked beside the code because equal numbers may mean different errors in
      // different domains. Other exception types pass through and fail the test.
      EXPECT_EQ(error.domain(), "XPCCreateMLTrainContractError");
      return error.code();
    }
    return -1;
  }
  std::size_t scratchFiles() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(ComputeServicePrivateScratch::directory())) {
      (void)entry;
      ++n;
    }
    return n;
  }

  ::tolvane::testing::TempDir dir_{"tabular-worker"};
  // Must stay below dir_: members are built in declaration order and this one reads dir_'s path.
  // They are destroyed in reverse, so the directory outlives this setting.
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
};

// Spelled as plain numbers, so renumbering the contract's errors makes these tests fail.
constexpr int kInvalidInput = 2;
constexpr int kInputTooLarge = 3;

TEST_F(TabularTrainWorkerTest, AClassifierLearnsTheRuleAndItsModelReloadsInXGBoost) {
  const testing::GeneratedTable table = testing::generateTable(3000, 5);
  const auto result = SystemCreateMLTrainWorker::execute(request("label"), write(table.csv), *exec::systemClock());
  EXPECT_EQ(result.rowCount, 3000);
  EXPECT_EQ(result.featureColumns, (std::vector<std::string>{"x1", "color", "x2", "noise", "value"}));
  EXPECT_EQ(result.modelURL.parent_path(), ComputeServicePrivateScratch::directory());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text is
  // written out so that a changed constant is noticed.
  EXPECT_EQ(result.modelURL.filename().string().rfind("tv-xpc-createml-", 0), 0u);
  struct stat status {};
  ASSERT_EQ(::stat(result.modelURL.c_str(), &status), 0);
  // The mask drops the file-type bits; 0600 lets the owner alone read and write the model.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, result.modelBytes);
  // Fatal on failure, since both optionals are dereferenced further down.
  ASSERT_TRUE(result.trainingAccuracy && result.validationAccuracy);
  EXPECT_FALSE(result.rootMeanSquaredError);
  EXPECT_GE(result.trainingSeconds, 0.0);

  // The held-out rows, found independently, scored by the reloaded model.
  const testing::ReloadedForest forest(read(result.modelURL));
  // The class texts are in alphabetical order, unlike the category texts below, whose order is
  // that of first appearance.
  EXPECT_EQ(forest.attribute("class_labels"), json::Json({"blue", "high", "low"}));
  EXPECT_EQ(forest.attribute("target_column"), "label");
  std::vector<std::string> colors;  // coded in order of first appearance
  for (const Row& row : table.rows)
    if (std::find(colors.begin(), colors.end(), row.color) == colors.end()) colors.push_back(row.color);
  EXPECT_EQ(forest.attribute("categories"), json::Json({{"color", colors}}));
  std::vector<Row> heldOut;
  for (const std::size_t i : testing::heldOutRows(table.rows.size())) heldOut.push_back(table.rows[i]);
  const double reloaded = testing::accuracy(forest.classify(heldOut), heldOut);
  // Both sides divide a count of hits by the same number of rows, so a single differing prediction
  // shifts the value by 1 / heldOut.size() and fails. This ties the split, the feature coding and
  // the written JSON together.
  EXPECT_DOUBLE_EQ(reloaded, *result.validationAccuracy);
  EXPECT_GT(reloaded, 0.9);
  EXPECT_GT(*result.trainingAccuracy, 0.9);
  fs::remove(result.modelURL);
}

TEST_F(TabularTrainWorkerTest, ARegressorReportsItsErrorOnTheHeldOutRows) {
  const testing::GeneratedTable table = testing::generateTable(2000, 9);
  const auto result =
      SystemCreateMLTrainWorker::execute(request("value", "regress"), write(table.csv), *exec::systemClock());
  ASSERT_TRUE(result.rootMeanSquaredError);
  EXPECT_FALSE(result.trainingAccuracy || result.validationAccuracy);
  const testing::ReloadedForest forest(read(result.modelURL));
  std::vector<Row> heldOut;
  for (const std::size_t i : testing::heldOutRows(table.rows.size())) heldOut.push_back(table.rows[i]);
  // The reloaded forest sees the same rows in the same order as heldOut, so index i pairs a
  // prediction with its true value.
  const std::vector<float> predicted = forest.regress(heldOut);
  double sum = 0;
  for (std::size_t i = 0; i < heldOut.size(); ++i)
    sum += std::pow(static_cast<double>(predicted[i]) - static_cast<double>(heldOut[i].value), 2);
  // The sum is kept in double, so the tolerance only has to absorb rounding, not a different set
  // of rows.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(heldOut.size())), *result.rootMeanSquaredError, 1e-9);
  EXPECT_LT(*result.rootMeanSquaredError, 0.5) << "the values spread over about 5";
  fs::remove(result.modelURL);
}

// With every row in the training part a classifier has no validation
// accuracy and a regressor reports its training error.
TEST_F(TabularTrainWorkerTest, AnEmptyValidationPart) {
  const testing::GeneratedTable all = testing::generateTable(40, 3);
  std::size_t leading = 0;  // rows before the first held-out one
  const auto heldOut = testing::heldOutRows(all.rows.size());
  ASSERT_FALSE(heldOut.empty());
  // Taking front() as the first held-out row relies on the indices being in ascending order.
  leading = heldOut.front();
  ASSERT_GE(leading, 2u) << "the seed's first draws go to training";
  // Keeps the header and the rows before the first held-out one. The loop steps over leading + 1
  // line breaks: with leading = 3 it passes the header and rows 0 to 2. The shortened table stays
  // all training because a row's part does not depend on the rows after it.
  const std::string csv = all.csv.substr(0, [&] {
    std::size_t at = 0;
    for (std::size_t line = 0; line <= leading; ++line) at = all.csv.find('\n', at) + 1;
    return at;
  }());
  const auto classified = SystemCreateMLTrainWorker::execute(request("label"), write(csv), *exec::systemClock());
  EXPECT_TRUE(classified.trainingAccuracy);
  EXPECT_FALSE(classified.validationAccuracy);
  fs::remove(classified.modelURL);
  const auto regressed =
      SystemCreateMLTrainWorker::execute(request("value", "regress"), write(csv), *exec::systemClock());
  EXPECT_TRUE(regressed.rootMeanSquaredError);
  fs::remove(regressed.modelURL);
}

TEST_F(TabularTrainWorkerTest, TablesRefusedBeforeTraining) {
  // 1 GB without a byte written: refused on its size, never read.
  const fs::path huge = write("", "huge.csv");
  fs::resize_file(huge, 1'000'000'000);
  EXPECT_EQ(failure(request("label"), huge), kInputTooLarge);
  // An empty file gets the same code as a huge one, as the size check covers both ends of the
  // range.
  EXPECT_EQ(failure(request("label"), write("", "empty.csv")), kInputTooLarge);
  fs::path limit = write("", "limit.csv");
  // One byte past the limit, 52,428,801, pins the boundary itself.
  fs::resize_file(limit, SystemCreateMLTrainWorker::kInputMaxBytes + 1);
  EXPECT_EQ(failure(request("label"), limit), kInputTooLarge);

  // The header has 100,001 names and the row's 100,000 commas make 100,001 empty fields, so the
  // table is refused for its width and not as ragged.
  std::string wide = "label";
  for (int i = 0; i < 100'000; ++i) wide += ",c" + std::to_string(i);
  EXPECT_EQ(failure(request("label"), write(wide + "\n" + std::string(100'000, ',') + "\n")), kInvalidInput)
      << "100,000 columns";
  const testing::GeneratedTable table = testing::generateTable(20, 1);
  EXPECT_EQ(failure(request("species"), write(table.csv)), kInvalidInput) << "no such label column";
  EXPECT_EQ(failure(request("label"), write(table.csv + "1,red\n")), kInvalidInput) << "a ragged row";
  EXPECT_EQ(failure(request("label", "classify", 19), write(table.csv)), kInvalidInput) << "20 rows, at most 19";
  // The limit is inclusive: the same 20 rows that fail at 19 train at 20.
  EXPECT_EQ(failure(request("label", "classify", 20), write(table.csv)), -1);
  EXPECT_EQ(failure(request("label"), write("label\nx\ny\n")), kInvalidInput) << "only the target";
  EXPECT_EQ(failure(request("color", "regress"), write(table.csv)), kInvalidInput) << "texts as regression labels";
  // Covers all calls above, including the one that succeeded, whose model failure() has removed.
  EXPECT_EQ(scratchFiles(), 0u) << "no model is left behind";
}

TEST_F(TabularTrainWorkerTest, AStoppedJobLeavesNoModel) {
  std::stop_source stop;
  // Requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  EXPECT_THROW(SystemCreateMLTrainWorker::execute(request("label"), write(testing::generateTable(50, 2).csv),
                                                  *exec::systemClock(), stop.get_token()),
               exec::CancellationError);
  EXPECT_EQ(scratchFiles(), 0u);
}

}  // namespace
}  // namespace tolvane::tabular
