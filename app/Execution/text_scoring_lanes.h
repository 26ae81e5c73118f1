// The signed-model kinds that score texts (embedding, rerank), one record a
// kind as the app's runner of it drives the kind's plain method: the method
// and error enumeration, and what the result meters, counted in the request.
// A runner of such a kind names its record and adds only its input's reading
// and the request's fields it sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/embedding_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/rerank_contract.h"

namespace tolvane {
namespace job_kinds {

template <class Request, class Response, class ErrorEnum>
struct TextScoringLane {
  using Error = ErrorEnum;
  Selector<Request, Response> method;
  // The result's metering name and the request's texts it counts.
  std::string_view meter;
  std::vector<std::string> Request::*counted = nullptr;
};

using EmbedLane = TextScoringLane<XPCMLXEmbedRequest, XPCMLXEmbedResponse, XPCMLXEmbedContractError>;
inline constexpr EmbedLane kEmbedLane{{kMLXEmbed.plain}, "texts", &XPCMLXEmbedRequest::inputs};

using RerankLane = TextScoringLane<XPCMLXRerankRequest, XPCMLXRerankResponse, XPCMLXRerankContractError>;
inline constexpr RerankLane kRerankLane{{kMLXRerank.plain}, "pairs", &XPCMLXRerankRequest::documents};

}  // namespace job_kinds
}  // namespace tolvane
