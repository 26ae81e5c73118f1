/*
 * Trains a random forest on one CSV table with XGBoost and leaves the model as a JSON file in the
 * private scratch directory. The input passes a size check, is read whole and parsed into a
 * training and a validation part, and each part with rows becomes an XGBoost matrix. After one
 * training round the model is scored, given the names and codes needed to use it, and written out.
 * Once the model's path is chosen, a failure in training, saving or the final file check removes
 * that file before the error goes on to the caller.
 */
#include "compute-service/TabularTraining/tabular_train_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

#include <xgboost/c_api.h>

#include "app/bundle_identity.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane::tabular {
namespace {

namespace fs = std::filesystem;
using Error = XPCCreateMLTrainContractError;

// A failed XGBoost call, with the library's own text for the log; internal:
// answered as invalidInput (platform/error/error_domains.h).
struct TrainingFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(int status) {
  if (status != 0) throw TrainingFailed(XGBGetLastError());
}

// Frees its handle at the end of the scope. The handle stays null until XGBoost fills it, so
// execute can declare the validation matrix and leave it unbuilt.
struct Matrix {
  DMatrixHandle handle = nullptr;
  ~Matrix() {
    if (handle != nullptr) XGDMatrixFree(handle);
  }
};

struct Booster {
  BoosterHandle handle = nullptr;
  ~Booster() {
    if (handle != nullptr) XGBoosterFree(handle);
  }
};

// Called while another exception is being handled, so a failed removal or an absent file must not
// throw and take that exception's place.
void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Gives 0 for an empty file and for anything that is not a regular file, which execute answers
// like a wrong size; only a failed stat throws.
std::uint64_t regularFileSize(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), file.string());
  return S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The file whole, at most `maximum` bytes; a file that changed length while
// read is no table.
std::string readWhole(const fs::path& file, std::uint64_t expected) {
  // O_NOFOLLOW makes the open fail when the path ends in a symbolic link.
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  // The spare byte reveals growth: with 100 bytes expected and 120 now in the file, the loop stops
  // at 101 and the check below refuses it. A file that shrank ends the loop early with fewer than
  // 100.
  std::string bytes(static_cast<std::size_t>(expected) + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    // A signal interrupted the read before any byte came, so it is tried again; a short read
    // simply goes round the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total != expected) throw TableRefused("the CSV file changed while it was read");
  // Drops the spare byte, which would otherwise reach the parser as a NUL in the last cell.
  bytes.resize(total);
  return bytes;
}

void matrixOf(Matrix& matrix, const TablePart& part, const TrainingTable& table) {
  const std::size_t columns = table.featureColumns.size();
  // Passing kMissing marks the NaN cells as missing, and the final 0 lets XGBoost use all cores.
  check(XGDMatrixCreateFromMat_omp(part.features.data(), part.rows(), columns, kMissing, &matrix.handle, 0));
  check(XGDMatrixSetFloatInfo(matrix.handle, "label", part.labels.data(), part.rows()));
  std::vector<const char*> types;
  // "q" marks a numeric column and "c" a categorical one. Without the "c", codes would be split as
  // ordered numbers, as if category 2 were more than category 0.
  for (const ColumnKind kind : table.featureKinds) types.push_back(kind == ColumnKind::numeric ? "q" : "c");
  check(XGDMatrixSetStrFeatureInfo(matrix.handle, "feature_type", types.data(), types.size()));
}

std::vector<float> predict(const Booster& booster, const Matrix& matrix, std::size_t rows, std::size_t width) {
  // Type 0 asks for the objective's normal output, here probabilities or values; the range 0 to 0
  // covers all rounds, and strict_shape keeps the result at rows x width even when width is 1.
  const char* config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": 0, "strict_shape": true})";
  const bst_ulong* shape = nullptr;
  bst_ulong dimensions = 0;
  const float* values = nullptr;
  check(XGBoosterPredictFromDMatrix(booster.handle, matrix.handle, config, &shape, &dimensions, &values));
  if (dimensions != 2 || shape[0] != rows || shape[1] != width) throw TrainingFailed("unexpected prediction shape");
  // The buffer belongs to XGBoost and a later prediction may reuse it, so the scores are copied
  // out.
  return std::vector<float>(values, values + rows * width);
}

// 1 - classification error, kept when the error is finite and not negative.
std::optional<double> accuracy(const Booster& booster, const Matrix& matrix, const TablePart& part,
                               std::size_t classes) {
  const std::vector<float> scores = predict(booster, matrix, part.rows(), classes);
  std::size_t wrong = 0;
  for (std::size_t row = 0; row < part.rows(); ++row) {
    const float* p = scores.data() + row * classes;
    // The most probable class wins, the lower index on a tie. Its index compares directly with the
    // label, which is a class index too.
    std::size_t best = 0;
    for (std::size_t k = 1; k < classes; ++k)
      if (p[k] > p[best]) best = k;
    if (static_cast<float>(best) != part.labels[row]) ++wrong;
  }
  // One wrong row out of four gives the error 0.25 and so the accuracy 0.75.
  const double error = static_cast<double>(wrong) / static_cast<double>(part.rows());
  if (!std::isfinite(error) || error < 0) return std::nullopt;
  return 1.0 - error;
}

std::optional<double> rootMeanSquaredError(const Booster& booster, const Matrix& matrix, const TablePart& part) {
  const std::vector<float> predicted = predict(booster, matrix, part.rows(), 1);
  double sum = 0;
  for (std::size_t row = 0; row < part.rows(); ++row) {
    // Subtracted and summed in double, so that small squares are not lost in a large float sum.
    // Differences of 3 and 4 give the square root of 25 / 2, about 3.54.
    const double difference = static_cast<double>(predicted[row]) - static_cast<double>(part.labels[row]);
    sum += difference * difference;
  }
  const double error = std::sqrt(sum / static_cast<double>(part.rows()));
  if (!std::isfinite(error) || error < 0) return std::nullopt;
  return error;
}

void describe(const Booster& booster, const TrainingTable& table, const XPCCreateMLTrainRequest& request) {
  // Maps a column to its texts, whose positions are the codes: ["Oslo","Rome"] means Oslo is 0 and
  // Rome is 1. Numeric columns are left out, and ReloadedForest tells the two kinds apart by that
  // absence.
  json::Json categories = json::Json::object();
  for (std::size_t j = 0; j < table.featureColumns.size(); ++j)
    if (table.featureKinds[j] == ColumnKind::categorical) categories[table.featureColumns[j]] = table.categories[j];
  const std::pair<const char*, std::string> attributes[] = {
      {"target_column", request.targetColumn},
      {"task_kind", request.taskKind},
      {"feature_columns", json::dump(json::Json(table.featureColumns))},
      {"categories", json::dump(categories)},
  };
  // Attributes are saved along with the model, so this has to run before the model is turned into
  // bytes.
  for (const auto& [key, value] : attributes) check(XGBoosterSetAttr(booster.handle, key, value.c_str()));
  if (!table.classLabels.empty())
    check(XGBoosterSetAttr(booster.handle, "class_labels", json::dump(json::Json(table.classLabels)).c_str()));
}

// The model in one exclusive 0600 file; nothing is left on failure.
void writeModel(const fs::path& file, const char* bytes, std::size_t size) {
  posix::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  try {
    posix::writeAll(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
    // A failed close counts as a failed write, since some file systems report a late write error
    // only then.
    if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), file.string());
  } catch (...) {
    removeQuietly(file);
    throw;
  }
}

const log::Logger& logger() {
  // Built once, on first use, even when several threads arrive together.
  static const log::Logger logger(kComputeServiceBundleIdentifier, "createml");
  return logger;
}

// Cancellation is noticed only where this is called: after parsing and before the model is saved.
// A stop requested while XGBoost trains waits for the second of these.
void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw exec::CancellationError();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> forestParameters(TaskKind task, std::size_t classes) {
  // Ten parallel trees with eta 1 make a random forest out of a single boosting round; a second
  // round would boost on top of it. Sampling 0.8 of the rows, and of the columns at each node, is
  // what makes the ten trees differ, and the fixed seed goes with it.
  std::vector<std::pair<std::string, std::string>> parameters = {
      {"booster", "gbtree"},        {"tree_method", "hist"},     {"num_parallel_tree", "10"},
      {"max_depth", "6"},           {"eta", "1"},                {"gamma", "0"},
      {"min_child_weight", "0.1"},  {"subsample", "0.8"},        {"colsample_bynode", "0.8"},
      {"seed", "42"},               {"verbosity", "0"},
  };
  if (task == TaskKind::classify) {
    // Gives one probability per class, the width that accuracy expects, and needs num_class; the
    // regression objective below gives a single value per row.
    parameters.emplace_back("objective", "multi:softprob");
    parameters.emplace_back("num_class", std::to_string(classes));
  } else {
    parameters.emplace_back("objective", "reg:squarederror");
  }
  return parameters;
}

SystemCreateMLTrainWorker::Result SystemCreateMLTrainWorker::execute(const XPCCreateMLTrainRequest& request,
                                                                     const fs::path& inputURL, const exec::Clock& clock,
                                                                     std::stop_token stop) {
  const std::uint64_t size = regularFileSize(inputURL);
  // Checked before reading, so the size of the buffer is bounded.
  if (size == 0 || size > kInputMaxBytes) contracts::raise(Error::inputTooLarge);

  const TaskKind task = request.taskKind == "regress" ? TaskKind::regress : TaskKind::classify;
  TableLimits limits;
  limits.maximumRows = request.maximumRows;
  limits.maximumFeatureColumns = XPCCreateMLTrainResponse::kMaxFeatureColumns;
  limits.maximumColumnNameBytes = kMaxColumnNameBytes;
  TrainingTable table;
  try {
    // The file's bytes are a temporary that lasts until this statement ends, which suffices
    // because the table holds its own strings and floats. A system_error from reading is not
    // caught here and reaches the caller unchanged.
    table = readTrainingTable(readWhole(inputURL, size), request.targetColumn, task, limits);
  } catch (const TableRefused& refused) {
    logger().info("CSV table refused: {}", refused.what());
    contracts::raise(Error::invalidInput);
  }
  throwIfStopped(stop);

  // Chosen before training, so that each handler below can remove the file whether or not it
  // exists yet.
  const fs::path model =
      ComputeServicePrivateScratch::directory() / (kModelFilePrefix + Uuid::random().uppercase() + ".json");
  // The measured time covers building the matrices, training, scoring and saving, but not reading
  // the CSV.
  const exec::MonotonicTime start = clock.monotonicNow();
  Result result;
  result.taskID = request.taskID;
  result.taskKind = request.taskKind;
  try {
    const std::size_t classes = table.classLabels.size();
    Matrix training;
    matrixOf(training, table.training, table);
    Booster booster;
    check(XGBoosterCreate(&training.handle, 1, &booster.handle));
    for (const auto& [name, value] : forestParameters(task, classes))
      check(XGBoosterSetParam(booster.handle, name.c_str(), value.c_str()));
    // This one round grows the whole forest; with three classes that is 30 trees, ten for each
    // class.
    check(XGBoosterUpdateOneIter(booster.handle, 0, training.handle));

    Matrix validation;
    // In a small table every row may fall to training. The validation matrix then stays null and
    // is not used, and validationAccuracy is left unset.
    if (table.validation.rows() > 0) matrixOf(validation, table.validation, table);
    if (task == TaskKind::classify) {
      result.trainingAccuracy = accuracy(booster, training, table.training, classes);
      if (table.validation.rows() > 0) result.validationAccuracy = accuracy(booster, validation, table.validation, classes);
    } else {
      // Regression reports a single error, taken from the held-out rows when there are some and
      // otherwise from the training rows.
      result.rootMeanSquaredError = table.validation.rows() > 0
                                        ? rootMeanSquaredError(booster, validation, table.validation)
                                        : rootMeanSquaredError(booster, training, table.training);
    }
    describe(booster, table, request);

    throwIfStopped(stop);
    bst_ulong length = 0;
    const char* bytes = nullptr;
    check(XGBoosterSaveModelToBuffer(booster.handle, R"({"format": "json"})", &length, &bytes));
    // The bytes lie in XGBoost's own buffer, so they are measured and written before any further
    // call on the booster; an oversized model never reaches the disk.
    if (length == 0 || length > static_cast<bst_ulong>(kModelMaxBytes)) contracts::raise(Error::outputTooLarge);
    writeModel(model, bytes, length);
  } catch (const exec::CancellationError&) {
    // Cancellation and contract errors have handlers of their own ahead of the general one, so
    // they reach the caller as they are and do not turn into invalidInput.
    removeQuietly(model);
    throw;
  } catch (const contracts::ContractError&) {
    removeQuietly(model);
    throw;
  } catch (const std::exception& failure) {
    removeQuietly(model);
    logger().error("training failed: {}", failure.what());
    contracts::raise(Error::invalidInput);
  }
  const double seconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();

  std::uint64_t written = 0;
  try {
    // The size is taken again from the file itself, and this is the figure reported as modelBytes.
    written = regularFileSize(model);
    if (written == 0 || written > static_cast<std::uint64_t>(kModelMaxBytes)) contracts::raise(Error::outputTooLarge);
    // The umask may have cleared owner bits when the file was created; replace sets the mode to
    // exactly 0600.
    fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  } catch (...) {
    removeQuietly(model);
    throw;
  }

  result.modelURL = model;
  result.rowCount = table.rowCount;
  // The names can be moved out now, since describe, which needed them, has already run.
  result.featureColumns = std::move(table.featureColumns);
  result.modelBytes = static_cast<std::int64_t>(written);
  result.trainingSeconds = seconds;
  return result;
}

}  // namespace tolvane::tabular
