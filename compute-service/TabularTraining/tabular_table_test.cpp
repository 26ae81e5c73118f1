/*
 * Exercises the CSV reader through its public function: which tables it refuses, where its row and
 * column limits lie, how it decodes fields and codes categories, and that the split repeats. The
 * reader returns two parts without row numbers, so tests that look at particular rows first merge
 * the parts by replaying the split. The last test compares the split with a generator written out
 * by hand, so the replay does not rest on itself alone.
 */
#include "compute-service/TabularTraining/tabular_table.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace tolvane::tabular {
namespace {

// The rows of both parts back in file order, by the split's own sequence
// drawn afresh (the split itself is checked against an independent draw below).
std::vector<std::vector<float>> rowsInOrder(const TrainingTable& table) {
  const std::size_t width = table.featureColumns.size();
  std::vector<std::vector<float>> rows;
  RowSplit split;
  std::size_t t = 0, v = 0;
  // One draw per row tells which part holds the next row, while t and v count the rows already
  // taken from each part. Draws of training, validation, training thus fetch training row 0,
  // validation row 0, training row 1.
  for (std::int64_t i = 0; i < table.rowCount; ++i) {
    const bool training = split.nextIsTraining();
    const TablePart& part = training ? table.training : table.validation;
    const std::size_t index = training ? t++ : v++;
    std::vector<float> row(part.features.begin() + static_cast<std::ptrdiff_t>(index * width),
                           part.features.begin() + static_cast<std::ptrdiff_t>((index + 1) * width));
    // The label goes last, so in a table of two features it is found at index 2.
    row.push_back(part.labels[index]);
    rows.push_back(row);
  }
  return rows;
}

bool refused(std::string_view csv, std::string_view target = "y", TaskKind task = TaskKind::classify,
             TableLimits limits = {}) {
  // Only TableRefused counts as a refusal; any other exception escapes and fails the test.
  try {
    readTrainingTable(csv, target, task, limits);
  } catch (const TableRefused&) {
    return true;
  }
  return false;
}

// The target comes first, so header(2) gives "y,f0,f1" and a data row must start with its label.
std::string header(std::size_t features) {
  std::string text = "y";
  for (std::size_t i = 0; i < features; ++i) text += ",f" + std::to_string(i);
  return text + "\n";
}

TEST(TabularTableTest, TablesThatAreRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty text", ""},
      {"only blank lines", "\n\n"},
      {"header only", "a,y\n"},
      {"target absent", "a,b\n1,2\n"},
      {"only the target", "y\n1\n"},
      {"row with a field too many", "a,y\n1,2\n1,2,3\n"},
      {"row with a field too few", "a,b,y\n1,2,3\n1,2\n"},
      {"trailing comma makes a field", "a,y\n1,2,\n"},
      {"unterminated quote", "a,y\n\"1,2\n"},
      {"text after a closing quote", "a,y\n\"1\"x,2\n"},
      {"escape at the very end", "a,y\n1,2\\"},
      {"missing label", "a,y\n1,NA\n"},
      {"two columns of one name", "a,a,y\n1,2,3\n"},
      {"empty column name", "a,,y\n1,2,3\n"},
      {"1,025 features", header(1025) + "1\n"},
  };
  for (const auto& [name, csv] : cases) EXPECT_TRUE(refused(csv)) << name;
  // The label x would do as a class; it is the regression task that refuses it. The 2.5e3 below
  // shows that an exponent is accepted as a number.
  EXPECT_TRUE(refused("a,y\n1,x\n", "y", TaskKind::regress)) << "a regression label must be a number";
  EXPECT_TRUE(refused("a,y\n1,NA\n", "y", TaskKind::regress));
  EXPECT_FALSE(refused("a,y\n1,2.5e3\n", "y", TaskKind::regress));
  EXPECT_TRUE(refused("a,y\n" + std::string(256, 'n') + ",2\n", std::string(256, 'n'))) << "names of 256 bytes";
}

TEST(TabularTableTest, RowAndColumnBoundaries) {
  std::string ten = "a,y\n";
  for (int i = 0; i < 10; ++i) ten += std::to_string(i) + ",c" + std::to_string(i % 2) + "\n";
  TableLimits limits;
  // Ten rows pass a limit of ten and an eleventh is refused, so the limit is inclusive.
  limits.maximumRows = 10;
  EXPECT_FALSE(refused(ten, "y", TaskKind::classify, limits));
  EXPECT_TRUE(refused(ten + "10,c0\n", "y", TaskKind::classify, limits)) << "11 rows with at most 10";

  // 1,024 features is the default limit and the target does not count towards it, so this row has
  // 1,025 fields.
  std::string row = "x";
  for (int i = 0; i < 1024; ++i) row += ",1";
  const TrainingTable wide = readTrainingTable(header(1024) + row + "\n", "y", TaskKind::classify);
  EXPECT_EQ(wide.featureColumns.size(), 1024u);
  EXPECT_EQ(wide.featureColumns.front(), "f0");
  EXPECT_EQ(wide.featureColumns.back(), "f1023");
}

TEST(TabularTableTest, FieldsQuotesEscapesAndMissingValues) {
  // Six lines give four rows, as the header and the blank line do not count.
  const std::string csv =
      "city,  \"n,1\",y\n"
      "\"Oslo \"\"north\"\"\",1.5,b\n"
      "\n"
      "  na,NA,a\n"
      "x\\,y,\"2\",b\n"
      "Oslo \"north\",-3e2,c";  // no final newline
  const TrainingTable table = readTrainingTable(csv, "y", TaskKind::classify);
  EXPECT_EQ(table.rowCount, 4);
  EXPECT_EQ(table.featureColumns, (std::vector<std::string>{"city", "n,1"}));
  EXPECT_EQ(table.featureKinds, (std::vector<ColumnKind>{ColumnKind::categorical, ColumnKind::numeric}));
  // "na" is a text like any other; quotes inside an unquoted field are text.
  EXPECT_EQ(table.categories[0], (std::vector<std::string>{"Oslo \"north\"", "na", "x,y"}));
  EXPECT_TRUE(table.categories[1].empty());
  EXPECT_EQ(table.classLabels, (std::vector<std::string>{"a", "b", "c"}));
  const auto rows = rowsInOrder(table);
  ASSERT_EQ(rows.size(), 4u);
  // The label b is 1 because classes are sorted, although b appears before a; city codes follow
  // first appearance, so Oslo is 0.
  EXPECT_EQ(rows[0], (std::vector<float>{0, 1.5f, 1}));
  EXPECT_EQ(rows[1][0], 1);
  // NaN is unequal to itself, so this row cannot be compared as a whole vector.
  EXPECT_TRUE(std::isnan(rows[1][1])) << "NA is a missing value";
  EXPECT_EQ(rows[1][2], 0);
  // The escaped comma keeps "x,y" one field, the third city and so code 2; the quoted "2" still
  // counts as a number.
  EXPECT_EQ(rows[2], (std::vector<float>{2, 2, 1}));
  // The unquoted Oslo decodes to the same text as the quoted one in the first row, so it gets code
  // 0 again.
  EXPECT_EQ(rows[3], (std::vector<float>{0, -300, 2}));
}

TEST(TabularTableTest, AColumnWithOneTextIsCategoricalThroughout) {
  // The z in the third row makes the whole column categorical, earlier numbers included: both
  // cells holding 1 get code 0. The NA does not stop b from being numeric.
  const TrainingTable table = readTrainingTable("a,b,y\n1,NA,p\n2,7,q\nz,8,p\n1,9,q\n", "y", TaskKind::classify);
  EXPECT_EQ(table.featureKinds, (std::vector<ColumnKind>{ColumnKind::categorical, ColumnKind::numeric}));
  EXPECT_EQ(table.categories[0], (std::vector<std::string>{"1", "2", "z"}));
  const auto rows = rowsInOrder(table);
  EXPECT_EQ(rows[0][0], 0);
  EXPECT_EQ(rows[2][0], 2);
  EXPECT_EQ(rows[3][0], 0);
  EXPECT_EQ(rows[3][1], 9);
}

// The split against an independent draw of the same rule: a 64-bit Mersenne
// Twister seeded 42, the top 53 bits as a fraction, below 0.8 for training.
TEST(TabularTableTest, TheSplitIsFixedBySeed42) {
  // The only feature is the row number, so each part's feature vector lists exactly the rows it
  // received.
  std::string csv = "x,y\n";
  for (int i = 0; i < 2000; ++i) csv += std::to_string(i) + "," + std::to_string(i % 3) + "\n";
  const TrainingTable first = readTrainingTable(csv, "y", TaskKind::regress);
  const TrainingTable second = readTrainingTable(csv, "y", TaskKind::regress);
  EXPECT_EQ(first.training.features, second.training.features);
  EXPECT_EQ(first.validation.features, second.validation.features);

  std::mt19937_64 engine(42);
  std::vector<float> training, validation;
  for (int i = 0; i < 2000; ++i) {
    // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2 to the power
    // 53, so u stays below 1 without rounding.
    const double u = static_cast<double>(engine() >> 11) / 9007199254740992.0;
    (u < 0.8 ? training : validation).push_back(static_cast<float>(i));
  }
  EXPECT_EQ(first.training.features, training);
  EXPECT_EQ(first.validation.features, validation);
  // Accepts 1,540 to 1,660 training rows out of 2,000.
  EXPECT_NEAR(static_cast<double>(training.size()) / 2000.0, 0.8, 0.03);
}

}  // namespace
}  // namespace tolvane::tabular
