// The worker of workload "createml_train": a random forest trained on a CSV
// table by XGBoost (its random-forest mode: one round of parallel trees) and
// written as XGBoost's JSON model into the service's private scratch
// directory. One synchronous call per job; nothing is kept between jobs.
//
// The model carries what a reader needs to use it, as XGBoost attributes:
// "target_column", "task_kind", "feature_columns" (JSON list, the model's
// feature order), "categories" (JSON object: each categorical column's
// texts, in code order) and, for a classifier, "class_labels" (JSON list,
// the texts of the class indices the model predicts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/Execution/classifier_training_contract.h"
#include "compute-service/TabularTraining/tabular_table.h"
#include "platform/exec/clock.h"

namespace tolvane::tabular {

// The fixed training settings as XGBoost parameters: 10 parallel trees of
// depth at most 6 in one round at learning rate 1, no minimum loss
// reduction, minimum child weight 0.1, 0.8 of the rows and of the columns
// per tree node, seed 42; multi-class probabilities for a classifier,
// squared error for a regressor.
std::vector<std::pair<std::string, std::string>> forestParameters(TaskKind task, std::size_t classes);

class SystemCreateMLTrainWorker {
 public:
  static constexpr std::uint64_t kInputMaxBytes = 52'428'800;
  static constexpr std::int64_t kModelMaxBytes = 104'857'600;
  static constexpr char kModelFilePrefix[] = "tv-xpc-createml-";

  // The method's response (the request's task id and kind, the figures)
  // and the model it describes.
  struct Result : XPCCreateMLTrainResponse {
    std::filesystem::path modelURL;  // the caller's once returned
  };

  // `request` is validated. Errors: the CSV's size outside 1 byte..50 MiB
  // inputTooLarge; an unreadable table, wrong row or column counts, a
  // missing target, a failed training or model write invalidInput; a model
  // outside 1 byte..100 MiB outputTooLarge; a stop before the split or
  // before the model is written exec::CancellationError; file-system errors
  // on the CSV's or the model's attributes as they come. Nothing is left
  // behind on failure.
  static Result execute(const XPCCreateMLTrainRequest& request, const std::filesystem::path& inputURL,
                        const exec::Clock& clock, std::stop_token stop = {});
};

}  // namespace tolvane::tabular
