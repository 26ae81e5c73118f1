// The result check of the runner self-test's public embedding fixture: four
// texts (a sentence, a related one, an unrelated one, the first again)
// embedded with "minilm-l6-v2". A pure function over the parsed result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvane::EmbeddingSelfTestFixture {

inline constexpr char kModel[] = "minilm-l6-v2";
inline constexpr std::size_t kDimensions = 384;

// None when the result passes, else the first failed check's text. `texts`
// and `tokens` are the metering's "texts" and "tokens_in".
std::optional<std::string> failure(const nlohmann::json& result, std::string_view engine, std::optional<double> texts,
                                   std::optional<double> tokens);

}  // namespace tolvane::EmbeddingSelfTestFixture
