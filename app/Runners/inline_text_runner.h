// The text kinds on the ANE slot whose input and result travel inside the
// request and reply JSON (rerank, translation, language analysis): two-road
// runners whose sealed road is runSealedInline with the kind's lane and checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/Runners/inline_reply.h"
#include "app/Runners/runner_steps.h"

namespace tolvane {

class InlineTextRunner : public TwoRoadRunner {
 public:
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  // The sealed input's cap by its download purpose: texts (1 MiB + 16) and
  // wide texts (2 MiB + 16).
  static constexpr std::size_t kSealedTextInputMaxBytes = 1'048'592;
  static constexpr std::size_t kSealedWideTextInputMaxBytes = 2'097'168;

  InlineTextRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : TwoRoadRunner(std::move(executor), std::move(environment), EngineClass::ane) {}

 protected:
  using TwoRoadRunner::TwoRoadRunner;

  // The plain road's call: `starting` reported at 0.1, the request sent
  // without a file on `method`, and the reply decoded and valid (no data, or
  // anything else, raises `malformed`). The kind checks what it must match.
  template <class Response, class Request, class Case>
  asio::awaitable<Response> callPlain(Request request, std::string_view starting, std::string_view method,
                                      Case malformed, Progress progress) {
    progress(0.1, std::string(starting));
    asio::awaitable<std::optional<std::string>> sent = requestInline(std::string(method), request.encode());
    const Response response = decodeInlineReply<Response>(co_await std::move(sent), malformed);
    response.validate();
    co_return response;
  }
};

}  // namespace tolvane
