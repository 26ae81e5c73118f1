/*
 * Builds random tables whose labels follow a fixed rule and scores saved models through the
 * XGBoost C API. A generated table carries its CSV text and the same rows as values, so a test can
 * train on the text and later feed the held-out rows to the reloaded model. The model's own
 * attributes supply the column order, category codes and class names for that, and the predicted
 * texts are then compared with the rows' labels.
 */
#include "compute-service/TabularTraining/tabular_test_support.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>

#include <xgboost/c_api.h>

namespace tolvane::tabular::testing {
namespace {

void check(int status) {
  if (status != 0) throw std::runtime_error(XGBGetLastError());
}

std::string number(float value) {
  // The longest such text, as in -1.17549435e-38, has 15 characters, so 32 bytes leave room to
  // spare.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

}  // namespace

GeneratedTable generateTable(std::size_t rows, std::uint32_t seed, std::size_t extraNoiseColumns) {
  // One engine serves every column, row by row, so the order of the draws is part of the result: a
  // draw added or moved changes all later values for the same seed. Extra noise columns therefore
  // also change the rows after the first.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const char* colors[] = {"red", "green", "blue"};
  GeneratedTable table;
  table.csv = "x1,color,label,x2,noise,value";
  for (std::size_t i = 0; i < extraNoiseColumns; ++i) table.csv += ",n" + std::to_string(i);
  table.csv += "\n";
  for (std::size_t i = 0; i < rows; ++i) {
    Row row;
    row.x1 = unit(engine);
    row.x2 = unit(engine);
    row.color = colors[engine() % 3];
    row.noise = unit(engine);
    // A red row with x1 0.5 and x2 0.75 has the sum 1.25 and is "high", with value 1.5 - 1.5 + 1 =
    // 1; a blue row with the same measures is "blue", with value 0.
    row.label = row.color == "blue" ? "blue" : (row.x1 + row.x2 > 1.0f ? "high" : "low");
    row.value = 3 * row.x1 - 2 * row.x2 + (row.color == "red" ? 1.0f : 0.0f);
    table.csv += number(row.x1) + "," + row.color + "," + row.label + "," + number(row.x2) + "," + number(row.noise) +
                 "," + number(row.value);
    for (std::size_t c = 0; c < extraNoiseColumns; ++c) table.csv += "," + number(unit(engine));
    table.csv += "\n";
    // Moved only now, since the CSV line above still reads the row's strings.
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::vector<std::size_t> heldOutRows(std::size_t rows) {
  std::mt19937_64 engine(42);
  std::vector<std::size_t> heldOut;
  for (std::size_t i = 0; i < rows; ++i) {
    // Each row takes one draw, held out or not, which keeps draws and rows in step; the indexes
    // fit GeneratedTable::rows.
    const double u = static_cast<double>(engine() >> 11) / 9007199254740992.0;
    if (u >= 0.8) heldOut.push_back(i);
  }
  return heldOut;
}

ReloadedForest::ReloadedForest(std::string_view modelJSON) {
  BoosterHandle booster = nullptr;
  check(XGBoosterCreate(nullptr, 0, &booster));
  booster_ = booster;
  check(XGBoosterLoadModelFromBuffer(booster, modelJSON.data(), modelJSON.size()));
}

ReloadedForest::~ReloadedForest() {
  if (booster_ != nullptr) XGBoosterFree(static_cast<BoosterHandle>(booster_));
}

json::Json ReloadedForest::attribute(const char* name) const {
  const char* value = nullptr;
  int found = 0;
  check(XGBoosterGetAttr(static_cast<BoosterHandle>(booster_), name, &value, &found));
  // An absent attribute gives JSON null, and text that does not parse, such as a bare task kind,
  // comes back as a string.
  if (found == 0) return nullptr;
  try {
    return json::parse(value);
  } catch (const std::exception&) {
    return std::string(value);
  }
}

std::vector<float> ReloadedForest::scores(const std::vector<Row>& rows, std::size_t width) const {
  // The model's own feature order and category codes.
  const json::Json columns = attribute("feature_columns");
  const json::Json categories = attribute("categories");
  std::vector<float> features;
  std::vector<const char*> types;
  // A column is categorical exactly when the categories attribute names it.
  for (const auto& column : columns) types.push_back(categories.contains(column.get<std::string>()) ? "c" : "q");
  for (const Row& row : rows) {
    for (const auto& column : columns) {
      const std::string name = column.get<std::string>();
      if (name == "x1") features.push_back(row.x1);
      else if (name == "x2") features.push_back(row.x2);
      else if (name == "noise") features.push_back(row.noise);
      else if (name == "value") features.push_back(row.value);
      else if (name == "label" || name == "color") {
        const std::string& text = name == "label" ? row.label : row.color;
        // A text the model has no code for stays NaN and so counts as missing, instead of
        // borrowing another category's code.
        float code = std::numeric_limits<float>::quiet_NaN();
        const json::Json& known = categories.at(name);
        for (std::size_t k = 0; k < known.size(); ++k)
          if (known[k] == text) code = static_cast<float>(k);
        features.push_back(code);
      } else {
        features.push_back(std::numeric_limits<float>::quiet_NaN());  // extra noise columns
      }
    }
  }
  DMatrixHandle matrix = nullptr;
  check(XGDMatrixCreateFromMat(features.data(), rows.size(), columns.size(), std::numeric_limits<float>::quiet_NaN(),
                               &matrix));
  // Built only once the matrix exists, so the matrix is freed on return and on each throw below.
  struct Free {
    DMatrixHandle handle;
    ~Free() { XGDMatrixFree(handle); }
  } free{matrix};
  check(XGDMatrixSetStrFeatureInfo(matrix, "feature_type", types.data(), types.size()));
  const bst_ulong* shape = nullptr;
  bst_ulong dimensions = 0;
  const float* values = nullptr;
  // An iteration range of 0 to 0 means all rounds, and strict_shape gives two dimensions even for
  // a single output, which the check below relies on.
  check(XGBoosterPredictFromDMatrix(static_cast<BoosterHandle>(booster_), matrix,
                                    R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": 0, "strict_shape": true})",
                                    &shape, &dimensions, &values));
  if (dimensions != 2 || shape[0] != rows.size() || shape[1] != width) throw std::runtime_error("unexpected shape");
  // The values lie in memory owned by XGBoost that a later prediction may overwrite, hence the
  // copy.
  return std::vector<float>(values, values + rows.size() * width);
}

std::vector<std::string> ReloadedForest::classify(const std::vector<Row>& rows) const {
  const json::Json labels = attribute("class_labels");
  const std::vector<float> all = scores(rows, labels.size());
  std::vector<std::string> predicted;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Score k of a row belongs to class_labels[k]; on a tie the lower index stays. With three
    // classes, row 1 has scores 3 to 5.
    std::size_t best = 0;
    for (std::size_t k = 1; k < labels.size(); ++k)
      if (all[r * labels.size() + k] > all[r * labels.size() + best]) best = k;
    predicted.push_back(labels[best].get<std::string>());
  }
  return predicted;
}

std::vector<float> ReloadedForest::regress(const std::vector<Row>& rows) const { return scores(rows, 1); }

double accuracy(const std::vector<std::string>& predicted, const std::vector<Row>& rows) {
  // Needs at least one row, and a prediction for each: at() throws when predicted is shorter.
  std::size_t right = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (predicted.at(i) == rows[i].label) ++right;
  return static_cast<double>(right) / static_cast<double>(rows.size());
}

}  // namespace tolvane::tabular::testing
