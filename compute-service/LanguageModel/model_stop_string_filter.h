// Cuts a row's streamed text at the model's own stop strings. Holds back a
// tail that may still become a stop string (at most the longest stop string
// minus one character) and stops for good once one appears. Lengths are in
// user-perceived characters.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane::lm {

class ModelStopStringFilter {
 public:
  struct Result {
    std::optional<std::string> text;
    bool stopped = false;
    friend bool operator==(const Result&, const Result&) = default;
  };

  explicit ModelStopStringFilter(const std::set<std::string>& stopStrings);

  Result process(const std::string& piece);

  bool hasStopStrings() const { return !stopStrings_.empty(); }
  bool stopped() const { return stopped_; }
  // Takes the held-back text at the end of the stream.
  std::string takePending();

 private:
  std::vector<std::string> stopStrings_;  // longest first, then ascending
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace tolvane::lm
