// The progress and streamed-text records a running job is polled for, and the
// app's rules for accepting a poll reply (a refused reply counts as no news).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

struct XPCExecutionProgress {
  std::string stage;
  std::int64_t done = 0;
  std::int64_t total = 0;

  contracts::Json toJson() const;
  static XPCExecutionProgress fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // The reply is at most 256 bytes, decodes, its stage matches ^[a-z_]{1,32}$
  // and 0 <= done <= total <= 10,000.
  static std::optional<XPCExecutionProgress> accept(std::string_view reply);

  friend bool operator==(const XPCExecutionProgress&, const XPCExecutionProgress&) = default;
};

struct XPCExecutionText {
  static constexpr std::size_t kMaxTextBytes = 65'536;
  static constexpr std::size_t kMaxChunks = 512;

  std::int64_t next = 0;
  std::string text;

  contracts::Json toJson() const;
  static XPCExecutionText fromJson(const contracts::Json& object);
  std::string encode() const { return contracts::encodeJson(toJson()); }

  // The reply decodes and `next` is not below `askedAfter`. Text beyond
  // 65,536 bytes is cut at the last whole UTF-8 sequence that fits, so a
  // poll always advances to `next` instead of asking for the same text again.
  static std::optional<XPCExecutionText> accept(std::string_view reply, std::int64_t askedAfter);

  friend bool operator==(const XPCExecutionText&, const XPCExecutionText&) = default;
};

}  // namespace tolvane
