// Tables drawn from a known rule, and a trained model reloaded in XGBoost on
// its own, for the tests and the benchmark of tabular training.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::tabular::testing {

// One row: two measures in [0, 1), a colour, a column of noise. Class label:
// "blue" for blue rows, else "high" when x1 + x2 > 1, else "low". Regression
// value: 3 x1 - 2 x2, plus 1 for red rows. Numbers are floats written with
// nine significant digits, so the CSV reads back to the very same floats.
struct Row {
  float x1 = 0;
  float x2 = 0;
  std::string color;
  float noise = 0;
  std::string label;
  float value = 0;
};

struct GeneratedTable {
  std::string csv;  // header "x1,color,label,x2,noise,value" (target in the middle on purpose)
  std::vector<Row> rows;
};

GeneratedTable generateTable(std::size_t rows, std::uint32_t seed, std::size_t extraNoiseColumns = 0);

// The rows the fixed split holds out, drawn independently of the worker:
// a 64-bit Mersenne Twister seeded 42, the top 53 bits as a fraction, at or
// above 0.8 for validation.
std::vector<std::size_t> heldOutRows(std::size_t rows);

// A model file as XGBoost loads it, read back with its attributes.
class ReloadedForest {
 public:
  explicit ReloadedForest(std::string_view modelJSON);
  ~ReloadedForest();
  ReloadedForest(const ReloadedForest&) = delete;
  ReloadedForest& operator=(const ReloadedForest&) = delete;

  json::Json attribute(const char* name) const;  // the JSON an attribute holds (or its text)
  std::vector<std::string> classify(const std::vector<Row>& rows) const;
  std::vector<float> regress(const std::vector<Row>& rows) const;

 private:
  std::vector<float> scores(const std::vector<Row>& rows, std::size_t width) const;
  void* booster_ = nullptr;
};

// Share of `predicted` equal to the rows' labels.
double accuracy(const std::vector<std::string>& predicted, const std::vector<Row>& rows);

}  // namespace tolvane::tabular::testing
