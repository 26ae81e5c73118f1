/*
 * Reads a CSV text into training and validation parts of row-major float features and labels,
 * refusing a malformed table with TableRefused. Records splits the text into fields and readHeader
 * checks the column names and finds the target. A first sweep assigns rows to the two parts, reads
 * labels and tries each feature cell as a number. A single cell that is neither a number nor the
 * missing marker makes its column categorical. Class labels are then renumbered in sorted order,
 * and a second sweep over the same text fills in the categorical columns.
 */
#include "compute-service/TabularTraining/tabular_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tolvane::tabular {
namespace {

constexpr std::string_view kMissingMarker = "NA";

[[noreturn]] void refuse(const std::string& reason) { throw TableRefused(reason); }

// Records of the CSV text, one at a time. Fields are views into the text,
// or into the record's own buffer when quotes or escapes had to be undone;
// they stay valid until the next call.
class Records {
 public:
  explicit Records(std::string_view text) : text_(text) {}

  bool next(std::vector<std::string_view>& fields) {
    fields.clear();
    // Positions are gathered first and turned into views only once the record is complete, because
    // buffer_ may reallocate while later fields are added to it.
    spans_.clear();
    buffer_.clear();
    while (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;  // blank lines
    if (pos_ >= text_.size()) return false;
    // Counts records, not physical lines: the header is record 1, blank lines are left out, and a
    // quoted line break does not add one.
    ++line_;
    for (;;) {
      readField();
      if (pos_ >= text_.size()) break;
      const char end = text_[pos_++];
      if (end == '\n') break;
      // A "," after the last field still opens one more (empty) field.
      if (pos_ >= text_.size()) {
        // For a text ending in "a," this yields the fields "a" and "". When a line break follows
        // the comma, readField produces the empty field itself.
        spans_.push_back({false, pos_, pos_});
        break;
      }
    }
    for (const Span& span : spans_) {
      const std::string_view from = span.buffered ? std::string_view(buffer_) : text_;
      fields.push_back(from.substr(span.begin, span.end - span.begin));
    }
    return true;
  }

  std::int64_t line() const { return line_; }

 private:
  struct Span {
    bool buffered;
    std::size_t begin;
    std::size_t end;
  };

  // Reads one field up to (not over) the "," or "\n" that ends it.
  void readField() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    // Leading spaces are already skipped, so a quote after them still opens a quoted field.
    // Trailing spaces of an unquoted field stay part of it.
    if (pos_ < text_.size() && text_[pos_] == '"') {
      readQuoted();
      return;
    }
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ',' || c == '\n') {
        spans_.push_back({false, begin, pos_});
        return;
      }
      if (c == '\\') {
        // Rare: undo the escapes of this field in the buffer.
        const std::size_t start = buffer_.size();
        // The part before the first backslash is copied too, since a span must lie wholly in the
        // text or wholly in the buffer. For a\,b the buffer receives a, then the comma as an
        // ordinary character, then b.
        buffer_.append(text_.substr(begin, pos_ - begin));
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n') {
          if (text_[pos_] == '\\') {
            // Steps over the backslash, so the character after it is taken literally and cannot
            // end the field.
            if (++pos_ >= text_.size()) refuse("escape at the end of the text in record " + std::to_string(line_));
          }
          buffer_.push_back(text_[pos_++]);
        }
        spans_.push_back({true, start, buffer_.size()});
        return;
      }
      ++pos_;
    }
    spans_.push_back({false, begin, pos_});
  }

  void readQuoted() {
    ++pos_;
    const std::size_t start = buffer_.size();
    for (;;) {
      if (pos_ >= text_.size()) refuse("unterminated quoted field in record " + std::to_string(line_));
      const char c = text_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) refuse("escape at the end of the text in record " + std::to_string(line_));
        // The character after a backslash is kept as it is, so \n inside quotes gives the letter n
        // and \" a quote.
        buffer_.push_back(text_[pos_ + 1]);
        pos_ += 2;
      } else if (c == '"') {
        // A doubled quote stands for one quote character; a single one closes the field.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          buffer_.push_back('"');
          pos_ += 2;
        } else {
          ++pos_;
          break;
        }
      } else {
        buffer_.push_back(c);
        ++pos_;
      }
    }
    // Only a comma, a line break or the end of the text may follow the closing quote, so even a
    // space there is refused.
    if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n')
      refuse("text after a closing quote in record " + std::to_string(line_));
    spans_.push_back({true, start, buffer_.size()});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 0;
  std::vector<Span> spans_;
  std::string buffer_;
};

// A finite number written whole in the cell, as the float the trainer takes.
bool numberIn(std::string_view cell, float& value) {
  double parsed = 0;
  const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), parsed);
  // The parse has to reach the end of the cell: "12kg" stops after 12 and is not a number, nor is
  // a cell with a trailing space.
  if (error != std::errc() || end != cell.data() + cell.size() || cell.empty()) return false;
  value = static_cast<float>(parsed);
  // from_chars also reads "inf" and "nan", which are turned away here.
  return std::isfinite(value);
}

// Together with std::equal_to<> this lets the map be searched with a string_view, without building
// a std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Distinct texts coded 0, 1, ... in order of first appearance.
class Codes {
 public:
  std::uint32_t of(std::string_view text) {
    const auto found = codes_.find(text);
    if (found != codes_.end()) return found->second;
    // The number of texts so far is the next free code, which keeps texts_[code] the text for that
    // code.
    const auto code = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    codes_.emplace(texts_.back(), code);
    return code;
  }
  // Not const, so that a caller can move the list out when coding is done; the map holds its own
  // copies of the keys.
  std::vector<std::string>& texts() { return texts_; }

 private:
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> codes_;
  std::vector<std::string> texts_;
};

struct Header {
  std::vector<std::string> names;
  std::size_t target = 0;
};

Header readHeader(Records& records, std::string_view targetColumn, const TableLimits& limits) {
  std::vector<std::string_view> fields;
  if (!records.next(fields)) refuse("the table has no header");
  // The limit counts features only, so one more column is allowed for the target.
  if (fields.size() > limits.maximumFeatureColumns + 1)
    refuse("the table has " + std::to_string(fields.size()) + " columns");
  Header header;
  std::unordered_set<std::string_view> seen;
  bool found = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view name = fields[i];
    if (name.empty() || name.size() > limits.maximumColumnNameBytes || name.find('\0') != std::string_view::npos)
      refuse("column " + std::to_string(i + 1) + " has an empty, overlong or NUL-bearing name");
    if (!seen.insert(name).second) refuse("two columns share a name");
    if (name == targetColumn) {
      header.target = i;
      found = true;
    }
    // Copied, because the views in fields end with the next call to next, while the header is
    // needed throughout.
    header.names.emplace_back(name);
  }
  if (!found) refuse("the target column is not in the table");
  if (fields.size() < 2) refuse("the table has no column besides the target");
  return header;
}

}  // namespace

TrainingTable readTrainingTable(std::string_view csv, std::string_view targetColumn, TaskKind task,
                                const TableLimits& limits) {
  Records records(csv);
  const Header header = readHeader(records, targetColumn, limits);
  const std::size_t columns = header.names.size();
  const std::size_t features = columns - 1;

  TrainingTable table;
  for (std::size_t c = 0; c < columns; ++c)
    if (c != header.target) table.featureColumns.push_back(header.names[c]);

  // A column starts as numeric and can only lose that. Validation rows count as well as training
  // rows, and a column holding nothing but missing markers stays numeric.
  std::vector<bool> numeric(features, true);
  std::vector<bool> inTraining;
  Codes labels;
  RowSplit split;
  std::vector<std::string_view> fields;
  while (records.next(fields)) {
    if (fields.size() != columns)
      refuse("record " + std::to_string(records.line()) + " has " + std::to_string(fields.size()) + " fields, not " +
             std::to_string(columns));
    if (++table.rowCount > limits.maximumRows) refuse("the table has more rows than allowed");
    // Asked once per record, in file order. The answers are kept in inTraining so the second sweep
    // can send the records to the same parts.
    const bool training = split.nextIsTraining();
    inTraining.push_back(training);
    TablePart& part = training ? table.training : table.validation;

    const std::string_view label = fields[header.target];
    if (label == kMissingMarker) refuse("record " + std::to_string(records.line()) + " has no label");
    if (task == TaskKind::classify) {
      // A provisional code in order of first appearance, replaced by the sorted class index after
      // the sweep.
      part.labels.push_back(static_cast<float>(labels.of(label)));
    } else {
      float value = 0;
      if (!numberIn(label, value)) refuse("record " + std::to_string(records.line()) + " has a label that is no number");
      part.labels.push_back(value);
    }

    const std::size_t base = part.features.size();
    part.features.resize(base + features, 0.0f);
    // Taken after the resize, which may move the storage; the pointer is good for this record
    // only.
    float* row = part.features.data() + base;
    for (std::size_t c = 0, j = 0; c < columns; ++c) {
      if (c == header.target) continue;
      // Once a column is categorical its cells are no longer parsed. The zeros, and numbers stored
      // from earlier rows, are overwritten by the second sweep.
      if (numeric[j]) {
        const std::string_view cell = fields[c];
        if (cell == kMissingMarker)
          row[j] = kMissing;
        else if (!numberIn(cell, row[j]))
          numeric[j] = false;  // filled as categories below
      }
      ++j;
    }
  }
  if (table.rowCount == 0) refuse("the table has no rows");

  // Classes in the order of their texts.
  if (task == TaskKind::classify) {
    std::vector<std::string>& texts = labels.texts();
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
    // Maps a provisional code to its sorted place. If "yes" came first (0) and "no" second (1),
    // order is {1, 0}, sortedIndex is {1, 0} and classLabels is {"no", "yes"}.
    std::vector<float> sortedIndex(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      sortedIndex[order[i]] = static_cast<float>(i);
      table.classLabels.push_back(texts[order[i]]);
    }
    for (TablePart* part : {&table.training, &table.validation})
      for (float& label : part->labels) label = sortedIndex[static_cast<std::size_t>(label)];
  }

  table.featureKinds.assign(features, ColumnKind::numeric);
  table.categories.assign(features, {});
  std::vector<std::size_t> categorical;  // feature indices
  for (std::size_t j = 0; j < features; ++j)
    if (!numeric[j]) {
      table.featureKinds[j] = ColumnKind::categorical;
      categorical.push_back(j);
    }
  if (categorical.empty()) return table;

  // A second sweep codes the categorical columns in place.
  std::vector<std::size_t> columnOf(features);
  // Maps a feature index to its CSV column by leaving out the target: with the target in column 1
  // of three, columnOf is {0, 2}.
  for (std::size_t c = 0, j = 0; c < columns; ++c)
    if (c != header.target) columnOf[j++] = c;
  // Categories keep the order of first appearance over both parts, unlike the sorted classes.
  std::vector<Codes> codes(features);
  Records again(csv);
  again.next(fields);  // the header
  std::size_t trainingRow = 0;
  std::size_t validationRow = 0;
  // inTraining has one entry per data record, so this loop reads exactly the records of the first
  // sweep.
  for (const bool training : inTraining) {
    again.next(fields);
    TablePart& part = training ? table.training : table.validation;
    // The two parts have separate row counters, because the first sweep appended each record to
    // the end of its own part.
    float* row = part.features.data() + (training ? trainingRow++ : validationRow++) * features;
    for (const std::size_t j : categorical) {
      const std::string_view cell = fields[columnOf[j]];
      // Cells are coded by their text, so in a categorical column "1" and "1.0" are different
      // categories. A missing cell uses up no code.
      row[j] = cell == kMissingMarker ? kMissing : static_cast<float>(codes[j].of(cell));
    }
  }
  for (const std::size_t j : categorical) table.categories[j] = std::move(codes[j].texts());
  return table;
}

}  // namespace tolvane::tabular
