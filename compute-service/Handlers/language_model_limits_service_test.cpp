// Chat requests that reach the edges of a model, through the real service
// binary: the context window (refused up front, or the answer cut with
// "length"), tools and earlier tool calls in the chat template, template and
// context failures as typed replies with one log line each, and good jobs
// between failed ones through the app's own connector.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Execution/compute_service_link.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "test-support/coordinator/run_sync.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "TolvaneComputeService.LanguageModelError";

// Three measured model ids, each only choosing the memory profile its tiny
// chain model is admitted under.
constexpr const char* kEndless = "phi-4-mini";     // never stops; context 4,096
constexpr const char* kTemplated = "qwen3-4b";     // prints tools and calls; raises on "raise"
constexpr const char* kBadTemplate = "qwen3.5-4b";  // a template that does not parse

// A last message of role "system" holds the expected prompt and is not
// rendered: the template compares its own rendering of the others with it,
// and raises unless they are equal, so an answer proves the exact prompt.
constexpr const char* kToolTemplate =
    "{%- set expect = messages[-1].content if messages[-1].role == 'system' else none %}"
    "{%- set rendered %}"
    "{%- if tools %}[tools:{% for t in tools %} {{ t.function.name }}={{ t | tojson }}{% endfor %}]{% endif %}"
    "{%- for m in (messages if expect is none else messages[:-1]) %}<{{ m.role }}>{{ m.content }}"
    "{%- for c in m.tool_calls or [] %}[call {{ c.id }} {{ c.function.name }} {{ c.function.arguments | tojson }}]"
    "{%- endfor %}{% if m.tool_call_id %}[answers {{ m.tool_call_id }}]{% endif %}{% endfor %}"
    "{%- endset %}"
    "{%- if expect is not none and rendered != expect %}{{ raise_exception('rendered ' ~ rendered) }}{% endif %}"
    "{{- rendered }}"
    "{%- if messages[0].content == 'raise' %}{{ raise_exception('refused by the template') }}{% endif %}";

// Captures what the spawned service writes to its inherited stderr (its log).
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // The lines so far that hold `needle`.
  std::vector<std::string> lines(const std::string& needle) const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class ChatLimitsTest : public ::testing::Test {
 protected:
  testing::SpawnedServiceStore store_{"chat-limits-service", "router-test-limits"};
  CapturedStderr log_{store_.dir() / "service.log"};
  json::Json models_ = json::Json::array();
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};

  void SetUp() override {
    add(kEndless, {.pieces = {"Go", "On"}, .endless = true, .maxPositions = 4096});
    add(kTemplated, {.pieces = {"Done."}, .chatTemplate = kToolTemplate});
    add(kBadTemplate, {.pieces = {"Done."}, .chatTemplate = "{% for m in messages %}{{ m.content }"});
  }

  void add(const std::string& id, lm::testing::ChainModel model) {
    const fs::path dir = store_.dir() / ("model-" + id);
    lm::testing::writeChainModel(dir.string(), model);
    models_.push_back(store_.addSnapshot(dir, "mlx", id, "mlx_llm"));
  }

  XPCMLXLLMRequest chat(const std::string& taskID, const std::string& modelID, const nlohmann::json& payload) const {
    XPCMLXLLMRequest r;
    r.taskID = taskID;
    r.modelID = modelID;
    r.signedManifestJSON = store_.manifest(models_);
    r.payloadJSON = payload.dump();
    return r;
  }

  // The chain's byte-level tokenizer gives one token a byte, plus the space it
  // puts before the text: a prompt of n tokens is n - 1 bytes.
  static std::string ofTokens(std::size_t tokens) { return std::string(tokens - 1, 'x'); }

  static nlohmann::json prompt(const std::string& text, std::int64_t maxTokens) {
    return {{"messages", {{{"role", "user"}, {"content", text}}}}, {"temperature", 0}, {"max_tokens", maxTokens}};
  }

  std::shared_ptr<xpc::Connection> open() { return testing::openComputeService(activator_, COMPUTE_SERVICE_PATH); }

  // A process past its start window retires once it is idle, so a case may
  // reach one that is going: it is tried once more on a fresh process, as the
  // app's client does with a connection lost before its reply.
  static bool lostBeforeTheReply(const xpc::IpcError& error) {
    return error.domain() == xpc::kCocoaErrorDomain &&
           (error.code() == xpc::kConnectionInvalid || error.code() == xpc::kConnectionInterrupted);
  }

  nlohmann::json answer(const XPCMLXLLMRequest& request) {
    const auto once = [&] {
      auto connection = open();
      return testing::callComputeService(*connection, "executeMLXLLM:reply:", request.encode());
    };
    std::string reply;
    try {
      reply = once();
    } catch (const xpc::IpcError& error) {
      if (!lostBeforeTheReply(error)) throw;
      reply = once();
    }
    return nlohmann::json::parse(XPCMLXLLMResponse::fromJson(json::parse(reply)).inlineResultJSON);
  }

  // The refusal's code (its domain in `domain`), with the same one retry.
  int refusal(const XPCMLXLLMRequest& request, std::string* domain) {
    for (int attempt = 0;; ++attempt) {
      try {
        auto connection = open();
        const int code = testing::computeServiceErrorCode(*connection, "executeMLXLLM:reply:", request.encode(), domain);
        if (attempt == 0 && *domain == xpc::kCocoaErrorDomain &&
            (code == xpc::kConnectionInvalid || code == xpc::kConnectionInterrupted))
          continue;
        return code;
      } catch (const xpc::IpcError& error) {
        if (attempt != 0 || !lostBeforeTheReply(error)) throw;
      }
    }
  }
};

TEST_F(ChatLimitsTest, TheContextWindowBoundsThePromptAndTheAnswer) {
  // 4,096 tokens of context.
  const auto cut = answer(chat("limits-length", kEndless, prompt(ofTokens(3900), 1000)));
  EXPECT_EQ(cut["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(cut["usage"]["tokens_in"], 3900);
  EXPECT_EQ(cut["usage"]["tokens_out"], 4096 - 3900);
  EXPECT_EQ(cut["choices"][0]["message"]["content"].get<std::string>().size(), 2u * 196u) << "two letters a token";

  // A huge maximum is clamped the same way instead of failing late.
  const auto huge = answer(chat("limits-huge", kEndless, prompt(ofTokens(3), 8192)));
  EXPECT_EQ(huge["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(huge["usage"]["tokens_out"], 4096 - 3);

  struct Refused {
    std::string name;
    std::size_t promptTokens;
  };
  for (const Refused& c : {Refused{"context + 1", 4097}, Refused{"exactly the context", 4096}}) {
    SCOPED_TRACE(c.name);
    std::string domain;
    const auto start = std::chrono::steady_clock::now();
    const int code = refusal(
        chat("limits-refused-" + std::to_string(c.promptTokens), kEndless, prompt(ofTokens(c.promptTokens), 10)),
        &domain);
    // Refused before any decoding: the endless model would otherwise run
    // until the job's own deadline, minutes away.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(domain, kDomain);
    EXPECT_EQ(code, 4);
  }
}

TEST_F(ChatLimitsTest, FailuresAreTypedWithOneLogLineEach) {
  struct Case {
    std::string taskID;
    std::string modelID;
    nlohmann::json payload;
    int code;
    std::string engineWords;  // in the log line, never in the reply
  };
  const std::vector<Case> cases = {
      {"fail-raise", kTemplated, prompt("raise", 5), 3, "refused by the template"},
      {"fail-syntax", kBadTemplate, prompt("hello", 5), 2, "chat template line 1"},
      {"fail-context", kEndless, prompt(ofTokens(5000), 5), 4, "leaves no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taskID);
    auto connection = open();
    std::string domain;
    std::string description;
    try {
      testing::callComputeService(*connection, "executeMLXLLM:reply:", chat(c.taskID, c.modelID, c.payload).encode());
      ADD_FAILURE() << "answered";
    } catch (const xpc::IpcError& error) {
      domain = error.domain();
      EXPECT_EQ(error.code(), c.code);
      description = error.what();
    }
    EXPECT_EQ(domain, kDomain);
    EXPECT_EQ(description.find(c.engineWords), std::string::npos) << "the engine's message stays in the log";
    connection.reset();
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
      lines = log_.lines("job " + c.taskID + " failed");
      if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(kDomain) + " " + std::to_string(c.code)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.engineWords), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("\"messages\""), std::string::npos) << "no payload in the log";
  }
}

TEST_F(ChatLimitsTest, ToolsAndEarlierCallsReachTheTemplate) {
  const nlohmann::json tool = {{"type", "function"},
                               {"function", {{"name", "weather"}, {"parameters", {{"type", "object"}}}}}};
  const nlohmann::json call = {{"id", "c1"}, {"type", "function"},
                               {"function", {{"name", "weather"}, {"arguments", "{\"city\":\"Oslo\"}"}}}};
  struct Case {
    std::string name;
    nlohmann::json payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no tools", {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}}, "<user>Hi"},
      {"tools listed",
       {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"tools", {tool}}},
       "[tools: weather={\"function\": {\"name\": \"weather\", \"parameters\": {\"type\": \"object\"}}, \"type\": "
       "\"function\"}]<user>Hi"},
      {"a call and its answer",
       {{"messages",
         {{{"role", "user"}, {"content", "Hi"}},
          {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}},
          {{"role", "tool"}, {"content", "12C"}, {"tool_call_id", "c1"}}}}},
       "<user>Hi<assistant>[call c1 weather {\"city\": \"Oslo\"}]<tool>12C[answers c1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string taskID = "tools-" + std::to_string(&c - cases.data());
    nlohmann::json payload = c.payload;
    payload["temperature"] = 0;
    payload["messages"].push_back({{"role", "system"}, {"content", c.expected}});
    try {
      const auto result = answer(chat(taskID, kTemplated, payload));
      // One token a byte and the leading space.
      EXPECT_EQ(result["usage"]["tokens_in"], c.expected.size() + 1);
    } catch (const xpc::IpcError& error) {
      ADD_FAILURE() << error.what() << "; the service's log line: "
                    << (log_.lines("job " + taskID + " failed").empty() ? "none"
                                                                        : log_.lines("job " + taskID + " failed")[0]);
    }
  }
}

TEST_F(ChatLimitsTest, ARowAtTheEndOfItsContextLeavesTheOtherRowOfItsBatchAlone) {
  // Two rows of one batch, started together: a long one, and one whose
  // prompt leaves 96 tokens of the 4,096. The second reaches the end of its
  // context while the first still decodes.
  const auto row = [this](const std::string& taskID, std::size_t promptTokens, std::int64_t maxTokens) {
    XPCMLXLLMRequest request = chat(taskID, kEndless, prompt(ofTokens(promptTokens), maxTokens));
    request.batchGroup = "public";
    request.batchMaxRows = 2;
    return request;
  };
  struct Answer {
    nlohmann::json result;
    std::int64_t rows = 0;
    std::string error;
  };
  const auto run = [this](const XPCMLXLLMRequest& request, Answer& out) {
    try {
      auto connection = open();
      const auto response = XPCMLXLLMResponse::fromJson(
          json::parse(testing::callComputeService(*connection, "executeMLXLLM:reply:", request.encode())));
      out.result = nlohmann::json::parse(response.inlineResultJSON);
      if (response.timings && response.timings->batchRowsMax) out.rows = *response.timings->batchRowsMax;
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  };
  int completed = 0;
  int together = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Answer longRow;
    Answer endRow;
    // The process is up before the pair connects, so both rows reach it.
    activator_.ensureRunning();
    std::thread first([&] { run(row("long-" + std::to_string(i), 3, 600), longRow); });
    std::thread second([&] { run(row("end-" + std::to_string(i), 4000, 1000), endRow); });
    first.join();
    second.join();
    ASSERT_EQ(longRow.error, "");
    ASSERT_EQ(endRow.error, "");
    EXPECT_EQ(endRow.result["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(endRow.result["usage"]["tokens_out"], 4096 - 4000);
    if (longRow.result["choices"][0]["finish_reason"] == "length" && longRow.result["usage"]["tokens_out"] == 600)
      ++completed;
    if (longRow.rows == 2 || endRow.rows == 2) ++together;
  }
  EXPECT_EQ(completed, 10);
  // The two shared a batch at least once (not a timing bound: a busy machine
  // may serve some pairs one after the other, and those must complete too).
  EXPECT_GT(together, 0);
}

TEST_F(ChatLimitsTest, ARowJoiningABatchLeavesWhatTheBatchKeepsInTheScratch) {
  // The batch's first row makes its model copy in the process's private
  // scratch; a second row admitted meanwhile must not empty it. A marker in
  // the scratch stands for that copy, planted once the first row runs.
  const auto row = [this](const std::string& taskID, std::int64_t maxTokens) {
    XPCMLXLLMRequest request = chat(taskID, kEndless, prompt("Hi", maxTokens));
    request.batchGroup = "public";
    request.batchMaxRows = 2;
    return request;
  };
  const auto scratches = [this] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(store_.dir().path()))
      if (entry.path().filename().string().starts_with("tv-request-scratch-")) found.push_back(entry.path());
    return found;
  };
  // A busy machine may serve the pair one after the other (another process,
  // or no batch under memory pressure): those attempts prove nothing.
  int together = 0;
  for (int attempt = 0; attempt < 5 && together == 0; ++attempt) {
    SCOPED_TRACE(attempt);
    activator_.ensureRunning();
    std::int64_t longRows = 0;
    std::string longError;
    std::atomic<bool> firstAnswered = false;
    std::thread first([&] {
      try {
        auto connection = open();
        const auto response = XPCMLXLLMResponse::fromJson(json::parse(testing::callComputeService(
            *connection, "executeMLXLLM:reply:", row("long-" + std::to_string(attempt), 4000).encode())));
        if (response.timings && response.timings->batchRowsMax) longRows = *response.timings->batchRowsMax;
      } catch (const std::exception& e) {
        longError = e.what();
      }
      firstAnswered = true;
    });
    // The first row's admission creates and empties the scratch as it
    // connects; the row then decodes 4,000 tokens, far longer than this wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (scratches().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<fs::path> markers;
    for (const fs::path& scratch : scratches()) {
      const fs::path marker = scratch / ("tv-xpc-model-" + std::to_string(attempt)) / "model.safetensors";
      fs::create_directory(marker.parent_path());
      std::ofstream(marker) << "weights";
      markers.push_back(marker);
    }
    ASSERT_FALSE(markers.empty());
    // A first row admitted later than the wait above empties the scratch
    // itself: such an attempt proves nothing either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!std::all_of(markers.begin(), markers.end(), [](const fs::path& m) { return fs::exists(m); })) {
      first.join();
      continue;
    }

    const nlohmann::json joined = answer(row("joining-" + std::to_string(attempt), 16));
    EXPECT_EQ(joined["usage"]["tokens_out"], 16);
    const bool firstStillRunning = !firstAnswered;
    const bool kept = std::all_of(markers.begin(), markers.end(), [](const fs::path& m) { return fs::exists(m); });
    first.join();
    ASSERT_EQ(longError, "");
    if (!firstStillRunning || longRows != 2) continue;
    ++together;
    EXPECT_TRUE(kept) << "the joining row's admission emptied the batch's scratch";
  }
  EXPECT_GT(together, 0);
}

TEST_F(ChatLimitsTest, GoodJobsBetweenFailedOnesAreAllAnswered) {
  // The app's own connector: a process that retires as a failed job ends
  // must not cost the next job its connection.
  const ComputeServiceConnector connect =
      activatedComputeServiceConnector(COMPUTE_SERVICE_PATH, store_.dir() / "app.sock");
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    {
      auto bad = testing::runSync(connect());
      XPCMLXLLMRequest request = chat("bad-" + std::to_string(i), kTemplated, prompt("raise", 5));
      std::string domain;
      EXPECT_EQ(testing::computeServiceErrorCode(*bad, "executeMLXLLM:reply:", request.encode(), &domain), 3);
    }
    auto good = testing::runSync(connect());
    const auto response = XPCMLXLLMResponse::fromJson(json::parse(testing::callComputeService(
        *good, "executeMLXLLM:reply:", chat("good-" + std::to_string(i), kTemplated, prompt("Hi", 5)).encode())));
    if (nlohmann::json::parse(response.inlineResultJSON)["choices"][0]["message"]["content"] == "Done.") ++answered;
  }
  EXPECT_EQ(answered, 30);
}

}  // namespace
}  // namespace tolvane
