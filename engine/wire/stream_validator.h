#pragma once

#include <cstdint>
#include <string>

#include "engine/wire/documents.h"

namespace nerrin::wire {

// Checks that one request's documents form a well-ordered stream: events
// numbered from 0 without gaps, the first "accepted", then exactly one
// receipt continuing the numbering. A failing call changes nothing.
class StreamValidator {
 public:
  explicit StreamValidator(std::string request_id);

  int64_t accept(const Event& event);
  int64_t accept(const Receipt& receipt);

 private:
  std::string request_id_;
  int64_t expected_ = 0;
  bool terminal_seen_ = false;
};

}  // namespace nerrin::wire
