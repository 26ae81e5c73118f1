// The language runners' readings of an assignment's inline input.
#include <gtest/gtest.h>

#include "app/Runners/bge_rerank_runner.h"
#include "app/Runners/nl_runner_io.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_natural_language_runner.h"
#include "app/Runners/xpc_translation_runner.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace language_runners_test {

using Texts = std::vector<std::string>;

// With no value the task has no inline input, which is a different case from an input that is
// present but not usable.
TaskAssignment withInput(std::optional<std::string> input, std::string type = "nl_langdetect") {
  TaskAssignment task;
  task.id = "task-1";
  task.type = std::move(type);
  task.inlineInputJSON = std::move(input);
  return task;
}

// A call that throws nothing yields "no failure", so a missing refusal shows up as a text
// mismatch.
std::string failure(const std::function<void()>& call) { return testing::failureText(call, "no failure"); }

TEST(NLRunnerIOTest, TextsByKeyAndPrecedence) {
  // Arrays come first, "texts" before "inputs", then the single strings. Empty strings are
  // dropped, and an array left with nothing gives way to "text": ["",""] with "text":"c" yields c.
  // An array with one non-string is passed over whole, so ["a",1] gives way to "inputs" and its
  // "a" is not used. A payload object replaces the outer one, while a payload of another type is
  // ignored. Spaces count as text.
  const struct {
    const char* input;
    Texts texts;
  } cases[] = {
      {R"({"texts":["a","","b"]})", {"a", "b"}},
      {R"({"texts":["",""],"text":"c"})", {"c"}},
      {R"({"texts":"x","inputs":["y"]})", {"y"}},
      {R"({"texts":["a",1],"inputs":["y"]})", {"y"}},
      {R"({"texts":["a"],"inputs":["y"]})", {"a"}},
      {R"({"payload":{"text":"p"},"texts":["outer"]})", {"p"}},
      {R"({"payload":"not an object","texts":["outer"]})", {"outer"}},
      {R"({"text":"   "})", {"   "}},
      {R"({"input":"i"})", {"i"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NLRunnerIO::texts(withInput(c.input)), c.texts) << c.input;

  // The first text means that a JSON object was found but held no usable string, the second that
  // there was no object to look in.
  const std::string empty = "Execution failed: input 'text' (or 'texts') is empty";
  const std::string none = "Execution failed: No JSON input found";
  EXPECT_EQ(failure([] { NLRunnerIO::texts(withInput(R"({"texts":["",""]})")); }), empty);
  EXPECT_EQ(failure([] { NLRunnerIO::texts(withInput(R"({"text":""})")); }), empty);
  EXPECT_EQ(failure([] { NLRunnerIO::texts(withInput(R"(["a"])")); }), none);
  EXPECT_EQ(failure([] { NLRunnerIO::texts(withInput(std::nullopt)); }), none);
  // A bare JSON string and text that is no JSON both surface as JsonError, unlike the array above,
  // which gets the no-input text.
  EXPECT_THROW(NLRunnerIO::texts(withInput(R"("a bare text")")), json::JsonError);
  EXPECT_THROW(NLRunnerIO::texts(withInput("not json")), json::JsonError);
}

TEST(NLRunnerIOTest, OperationsFollowTheWorkloadId) {
  EXPECT_EQ(XPCNaturalLanguageRunner::operation("nl_langdetect")->method, "executeLanguageDetection:reply:");
  EXPECT_EQ(XPCNaturalLanguageRunner::operation("nl_ner")->meteringKey, "tokens_in");
  EXPECT_EQ(XPCNaturalLanguageRunner::operation("nl_sentiment")->engine, "nl_sentiment:isolated_v1");
  // Ids are matched exactly, with case, and an id that is no language analysis yields no operation
  // instead of a default.
  EXPECT_FALSE(XPCNaturalLanguageRunner::operation("NL_LANGDETECT"));
  EXPECT_FALSE(XPCNaturalLanguageRunner::operation("apple_translate"));
}

TEST(TranslationRunnerInputTest, TextsAndLanguagesByKey) {
  // "texts" is tried first, then "text", then "input"; a value of the wrong type is passed over,
  // so ["a",2] with "text":5 ends at "input".
  const struct {
    const char* input;
    Texts texts;
    // "source_lang" wins over "source_language" and "source", and "target_lang" over "target".
    // Without a source key the source is empty; without a target key the target is "en".
    const char* source;
    const char* target;
  } cases[] = {
      {R"({"payload":{"text":"hello","target":"es"},"texts":["x"]})", {"hello"}, "", "es"},
      {R"({"texts":["a","","b"]})", {"a", "b"}, "", "en"},
      {R"({"texts":["a",2],"text":"t","input":"i"})", {"t"}, "", "en"},
      {R"({"texts":["a",2],"text":5,"input":"i"})", {"i"}, "", "en"},
      {R"({"text":"x","source_lang":"fr","source_language":"de","source":"it","target_language":"es"})",
       {"x"},
       "fr",
       "es"},
      {R"({"text":"x","source":"it","target_lang":"de","target":"es"})", {"x"}, "it", "de"},
  };
  for (const auto& c : cases) {
    const XPCTranslationRequest request = XPCTranslationRunner::request(withInput(c.input, "apple_translate"));
    EXPECT_EQ(request.texts, c.texts) << c.input;
    EXPECT_EQ(request.sourceLanguage, c.source) << c.input;
    EXPECT_EQ(request.targetLanguage, c.target) << c.input;
  }
  // Unparsable text gets the same refusal here as a missing input, where the language analyses and
  // the reranker let JsonError through.
  const std::string notJSON = "Execution failed: input_rejected: apple_translate requires a JSON text payload";
  // This refusal concerns the request's contents. ["",""] with "text":"t" ends here, although
  // NLRunnerIO would go on to "text".
  const std::string invalid =
      "Execution failed: input_rejected: translation XPC request has invalid text or language tags";
  testing::expectRequestsRefused<XPCTranslationRunner>({
      {R"(["a"])", notJSON},
      {"not json", notJSON},
      {std::nullopt, notJSON},
      {R"({"other":"x"})", invalid},
      {R"({"texts":["",""],"text":"t"})", invalid},  // the array is the one used, and it is empty
      {R"({"text":"x","source_lang":"not a tag!"})", invalid},
  });
}

TEST(RerankRunnerInputTest, QueryDocumentsAndCount) {
  // topK is "top_n", else "top_k", else the number of documents, and is kept between 1 and that
  // number: 50 with two documents becomes 2, and -3 becomes 1. The string "2" is no number, so
  // "top_k" is used.
  const struct {
    const char* input;
    std::size_t documents;
    std::int64_t topK;
  } cases[] = {
      {R"({"query":"q","documents":["a","b","c"]})", 3, 3},
      {R"({"query":"q","documents":["a","b","c"],"top_n":2,"top_k":1})", 3, 2},
      {R"({"query":"q","documents":["a","b","c"],"top_n":"2","top_k":1})", 3, 1},
      {R"({"query":"q","documents":["a","b"],"top_k":50})", 2, 2},
      {R"({"query":"q","documents":["a","b"],"top_k":-3})", 2, 1},
      {R"({"query":"q","documents":["a",1],"texts":["t"]})", 1, 1},
      {R"({"payload":{"query":"q","texts":["t","u"]},"query":"outer"})", 2, 2},
  };
  for (const auto& c : cases) {
    const XPCRerankRequest request = BgeRerankRunner::request(withInput(c.input, "bge_rerank"));
    EXPECT_EQ(request.documents.size(), c.documents) << c.input;
    EXPECT_EQ(request.topK, c.topK) << c.input;
  }
  // An empty document refuses the whole request instead of being dropped, as empty texts are for
  // the language analyses.
  const std::string noInput =
      "Execution failed: input_rejected: bge_rerank requires JSON input with 'query' and 'documents'";
  testing::expectRequestsRefused<BgeRerankRunner>({
      {std::nullopt, noInput},
      {R"(["q"])", noInput},
      {R"({"documents":["a"]})", "Execution failed: input_rejected: bge_rerank: 'query' is required"},
      {R"({"query":"","documents":["a"]})", "Execution failed: input_rejected: bge_rerank: 'query' is required"},
      {R"({"query":"q","documents":[]})", "Execution failed: input_rejected: bge_rerank: 'documents' is empty"},
      {R"({"query":"q","documents":["a",""]})",
       "Execution failed: input_rejected: rerank requires bounded non-empty query and documents"},
  });
  EXPECT_THROW(BgeRerankRunner::request(withInput("{bad", "bge_rerank")), json::JsonError);
}

}  // namespace language_runners_test
}  // namespace tolvane
