// A CSV table read for training, in one sweep of the text: a header line,
// "," between fields, the double quote around a field (two of them inside
// stand for one), the backslash escaping the next character, spaces at the
// start of a field skipped, "NA" (exactly) a missing value, "\n" ending a
// line, blank lines skipped. Every row must have the header's field count.
//
// Column types are inferred: a column whose cells (missing ones aside) are
// all finite numbers is numeric, any other is categorical, its distinct texts
// coded 0, 1, ... in order of first appearance. The target column is the
// label: its texts (classification; classes sorted by text) or numbers
// (regression); a missing or (for regression) non-numeric label refuses the
// table.
//
// The rows are split while they are read: each row, in file order, goes to
// the training part when the next draw of RowSplit is below 0.8, else to
// the validation part. Features land row-major as floats, missing ones NaN,
// so the two parts are ready for the trainer without another copy.
//
// The header is checked before any row is read (column count, the target's
// presence, names), and the row count is checked as rows arrive, so a table
// that is too wide, too long or lacks its target is refused early. Any
// refusal throws TableRefused with a reason for the log.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::tabular {

// Internal: the worker logs the reason and answers invalidInput
// (platform/error/error_domains.h).
struct TableRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class TaskKind { classify, regress };
enum class ColumnKind { numeric, categorical };

struct TableLimits {
  std::int64_t maximumRows = 100'000;
  std::size_t maximumFeatureColumns = 1'024;
  std::size_t maximumColumnNameBytes = 255;
};

// The fixed split: fraction 0.8 for training, seed 42. A draw is the top 53
// bits of a 64-bit Mersenne Twister output scaled to [0, 1), so the split
// is the same on every standard library.
class RowSplit {
 public:
  static constexpr double kTrainingFraction = 0.8;
  static constexpr std::uint64_t kSeed = 42;
  bool nextIsTraining() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53 < kTrainingFraction; }

 private:
  std::mt19937_64 engine_{kSeed};
};

struct TablePart {
  std::vector<float> features;  // rows x feature columns, row-major; NaN is missing
  std::vector<float> labels;    // class index or target value
  std::size_t rows() const { return labels.size(); }
};

struct TrainingTable {
  std::vector<std::string> featureColumns;  // every column but the target, in table order
  std::vector<ColumnKind> featureKinds;
  std::vector<std::vector<std::string>> categories;  // per feature; empty for numeric ones
  std::vector<std::string> classLabels;              // classification: sorted label texts
  std::int64_t rowCount = 0;
  TablePart training;
  TablePart validation;
};

const float kMissing = std::numeric_limits<float>::quiet_NaN();

TrainingTable readTrainingTable(std::string_view csv, std::string_view targetColumn, TaskKind task,
                                const TableLimits& limits = {});

}  // namespace tolvane::tabular
