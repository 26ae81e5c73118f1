// The language jobs from the coordinator's signed assignments to their
// committed results, through the provider host, the runners and the real,
// sandboxed compute service (its "language" job family module for CLD2 and
// Apertium; the word-vector rerank is built into the service). Each result is
// held against an independent reference: CLD2 called here, the `apertium`
// command run here on the same text, and a rerank computed here in double
// precision from the vector file the test wrote. Named entities, sentiment and
// a pair that is not installed fail with the service's errors.
// CLD2's public header uses FILE without including its header.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>

#include "app/provider_host_test_support.h"
#include "platform/crypto/random.h"
#include "platform/language/apertium_pairs.h"
#include "test-support/process/run_program.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace language_job {

using namespace std::chrono_literals;

// nl_ner is offered by start() but is not in this list, and the tests send named-entity jobs in
// plain form; the other four workloads are used in both forms.
ControlPlaneAccount languageAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {"nl_langdetect", "nl_sentiment", "apple_translate", "bge_rerank"};
  return account;
}

// The coordinator's side of the language jobs.
class LanguageJobsFixture : public ProviderHostFixture {
 protected:
  explicit LanguageJobsFixture(const std::string& folder) : ProviderHostFixture(folder, languageAccount()) {}

  void start() { startOnAServingMachine({"nl_langdetect", "nl_ner", "nl_sentiment", "apple_translate", "bge_rerank"}); }

  void sendPlain(const std::string& taskId, const std::string& workload, const json::Json& input) {
    TaskAssignment task = durableAssignment(taskId, workload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    router_.sendSigned("assign", task.toJson());
  }

  // A sealed job whose plaintext input travels encrypted inline; returns the task key.
  crypto::Bytes sendSealed(const std::string& taskId, const std::string& workload, const json::Json& input) {
    // The sealer needs the executor key that is proven to the control plane once the host runs, so
    // it is built at the first sealed job and reused for later ones. start() therefore has to come
    // before the first call.
    if (!sealer_) {
      EXPECT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
      sealer_.emplace(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                      router_.signer());
    }
    // A fresh key per task; the caller needs the returned copy to open the result.
    const crypto::Bytes taskKey = crypto::randomBytes(32);
    const std::string plaintext = json::dump(input);
    const auto ciphertext = sealer_->encryptInput(crypto::asBytes(plaintext), taskKey, taskId, 2'097'152);
    SealedExecutionManifest manifest =
        sealer_->manifest(taskId, workload, taskKey, ciphertext.descriptor, EnvelopeSigner::nowMs());
    // The transport and the output limits have to be filled in before sign() below, which takes
    // the manifest's JSON as it stands at that point; a later change would not be covered by the
    // signature.
    manifest.requiredTransport = "memory_messages";
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 2'097'168, 2'097'152};
    // Registered before the assignment goes out, under the same name as the URL in it, so the
    // ciphertext is there as soon as the provider asks.
    downloads_.serve("input-" + taskId,
                     DownloadArtifact{200,
                                      {{"Content-Type", "application/octet-stream"}},
                                      std::string(ciphertext.bytes.begin(), ciphertext.bytes.end())});
    TaskAssignment task = durableAssignment(taskId, workload, "sealed_marketplace");
    task.sealedExecution = SealedExecutionAssignment{sealer_->sign(manifest.toJson()),
                                                     coordinator_.baseUrl() + DownloadRoutes::path("input-" + taskId),
                                                     ResultUploads::url(coordinator_, taskId)};
    router_.sendSigned("assign", task.toJson());
    return taskKey;
  }

  // The "complete" payload of a task, or a failure.
  json::Json completed(const std::string& taskId) {
    const auto frame = terminal(taskId, 120s);
    // Throws instead of asserting because the method returns a value, and GoogleTest's fatal
    // assertions work just in void functions. The exception fails the running test and keeps it
    // from going on with an empty payload.
    if (!frame) throw std::runtime_error("no terminal frame for " + taskId);
    if ((*frame)["type"] != "complete") throw std::runtime_error("not complete: " + frame->dump());
    commit(taskId);
    return (*frame)["payload"];
  }
  // The reason of a failed task.
  std::string failed(const std::string& taskId) {
    const auto frame = terminal(taskId, 120s);
    // The problem is returned as text rather than thrown: callers search the result for the error
    // they expect, so a missing frame or a job that completed fails their check.
    if (!frame) return "no terminal frame";
    if ((*frame)["type"] != "failed") return "not failed: " + frame->dump();
    commit(taskId);
    return (*frame)["payload"].value("reason", std::string());
  }
  // The result document of a sealed task, opened as the coordinator opens it.
  json::Json openedResult(const std::string& taskId, const crypto::Bytes& taskKey, const json::Json& payload) {
    // Needs a sendSealed() call for this task first: that is what creates sealer_ and yields
    // taskKey.
    const auto uploaded = uploads_.body(taskId);
    if (!uploaded) throw std::runtime_error("nothing uploaded for " + taskId);
    return json::parse(openSealedOutput(*sealer_, taskKey, taskId, payload, *uploaded));
  }

  std::optional<TestSealer> sealer_;
};

// ---- Language identification

// CLD2 itself: the dominant language and the top three with their shares.
json::Json cld2Reference(const std::string& text) {
  CLD2::Language top[3];
  int percent[3];
  int bytes = 0;
  bool reliable = false;
  // The `true` tells CLD2 that the text is plain and not HTML.
  const CLD2::Language dominant =
      CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top, percent, &bytes, &reliable);
  json::Json hypotheses = json::Json::array();
  // CLD2 fills three slots whatever the text, so the unused ones are dropped. A share is a whole
  // percentage: 97 becomes 0.97.
  for (int i = 0; i < 3; ++i)
    if (top[i] != CLD2::UNKNOWN_LANGUAGE && percent[i] > 0)
      hypotheses.push_back({{"confidence", percent[i] / 100.0}, {"language", CLD2::LanguageCode(top[i])}});
  // CLD2 has its own code for an unknown language, so it is replaced with "und", the standard tag
  // for an undetermined one.
  return {{"language", dominant == CLD2::UNKNOWN_LANGUAGE ? "und" : CLD2::LanguageCode(dominant)},
          {"hypotheses", hypotheses}};
}

class LanguageJobEndToEndTest : public LanguageJobsFixture {
 protected:
  LanguageJobEndToEndTest() : LanguageJobsFixture("language-e2e") {}
};

TEST_F(LanguageJobEndToEndTest, TwentySentencesInTenLanguagesComeOutAsCld2IdentifiesThem) {
  start();
  const std::pair<const char*, const char*> sentences[] = {
      {"en", "The children walked to school together on a bright and windy morning."},
      {"en", "Please remember to water the plants in the garden before you leave."},
      {"es", "Los niños caminaron juntos a la escuela en una mañana clara y ventosa."},
      {"es", "Por favor, recuerda regar las plantas del jardín antes de salir."},
      {"fr", "Les enfants sont allés à l'école ensemble par un matin clair et venteux."},
      {"fr", "N'oublie pas d'arroser les plantes du jardin avant de partir, s'il te plaît."},
      {"de", "Die Kinder gingen an einem hellen und windigen Morgen gemeinsam zur Schule."},
      {"de", "Bitte denk daran, die Pflanzen im Garten zu gießen, bevor du gehst."},
      {"it", "I bambini sono andati a scuola insieme in una mattina limpida e ventosa."},
      {"it", "Per favore, ricordati di annaffiare le piante del giardino prima di uscire."},
      {"pt", "As crianças foram juntas para a escola numa manhã clara e cheia de vento."},
      {"pt", "Não se esqueça de regar as plantas do jardim antes de sair, por favor."},
      {"nl", "De kinderen liepen samen naar school op een heldere en winderige ochtend."},
      {"nl", "Vergeet alsjeblieft niet de planten in de tuin water te geven voordat je vertrekt."},
      {"ru", "Дети вместе шли в школу ясным и ветреным утром, разговаривая о каникулах."},
      {"ru", "Пожалуйста, не забудь полить цветы в саду перед тем, как уйдёшь из дома."},
      {"ja", "子供たちは晴れて風の強い朝に一緒に学校へ歩いて行きました。"},
      {"ja", "出かける前に庭の植物に水をやるのを忘れないでください。"},
      {"pl", "Dzieci szły razem do szkoły w jasny i wietrzny poranek, rozmawiając o wakacjach."},
      {"pl", "Pamiętaj, proszę, żeby podlać rośliny w ogrodzie, zanim wyjdziesz z domu."},
  };
  json::Json texts = json::Json::array();
  for (const auto& [language, text] : sentences) texts.push_back(text);
  sendPlain("langdetect-1", "nl_langdetect", {{"payload", {{"texts", texts}}}});
  const json::Json payload = completed("langdetect-1");
  EXPECT_EQ(payload["engine_used"], "nl_langdetect:isolated_v1");
  EXPECT_EQ(payload["metering"], json::Json({{"texts", 20.0}}));
  const std::string document = payload["inline_result_json"].get<std::string>();
  const json::Json result = json::parse(document);
  // Parsing and writing the document again has to give the same bytes, so a stray space or a
  // different key order fails here.
  EXPECT_EQ(document, json::parse(document).dump()) << "keys are sorted and the text compact";
  EXPECT_EQ(result["object"], "nl.langdetect.result");
  EXPECT_EQ(result["usage"], json::Json({{"texts", 20}}));
  ASSERT_EQ(result["results"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const json::Json& entry = result["results"][i];
    const json::Json reference = cld2Reference(sentences[i].second);
    EXPECT_EQ(entry["index"], i);
    EXPECT_EQ(entry["language"], reference["language"]) << sentences[i].second;
    EXPECT_EQ(entry["hypotheses"], reference["hypotheses"]) << sentences[i].second;
    // Matching the reference alone would not notice both sides naming the same wrong language, for
    // instance from mangled text; the hand-written tag does.
    EXPECT_EQ(entry["language"], sentences[i].first) << "CLD2 knows these " << sentences[i].second;
  }
}

TEST_F(LanguageJobEndToEndTest, SealedIdentificationAndTheAnalysesWithoutALibrary) {
  start();
  // The second text has no letters, which reaches the case of an unknown language within the same
  // job.
  const crypto::Bytes key =
      sendSealed("sealed-langdetect-1", "nl_langdetect", {{"texts", {"Guten Morgen, wie geht es dir heute?", "1234"}}});
  const json::Json payload = completed("sealed-langdetect-1");
  EXPECT_EQ(payload["engine_used"], "nl_langdetect:sealed_xpc_v1");
  // A sealed job's answer must not appear in the readable payload; it is opened from the upload
  // below.
  EXPECT_FALSE(payload.contains("inline_result_json"));
  const json::Json result = openedResult("sealed-langdetect-1", key, payload);
  EXPECT_EQ(result["results"][0]["language"], "de");
  EXPECT_EQ(result["results"][1]["language"], "und") << "digits have no language";
  EXPECT_EQ(result["results"][1]["hypotheses"], json::Json::array());

  // Named entities and sentiment: the service has no library for them.
  const std::string unsupported = "(TolvaneComputeService.ComputeServiceError error 3.)";
  // The service's error has to come through as part of a longer reason, in plain and sealed jobs
  // alike, hence the substring searches.
  sendPlain("ner-1", "nl_ner", {{"text", "Ada Lovelace lived in London."}});
  EXPECT_NE(failed("ner-1").find(unsupported), std::string::npos);
  sendPlain("sentiment-1", "nl_sentiment", {{"text", "What a wonderful day."}});
  EXPECT_NE(failed("sentiment-1").find(unsupported), std::string::npos);
  sendSealed("sealed-sentiment-1", "nl_sentiment", {{"text", "What a wonderful day."}});
  EXPECT_NE(failed("sealed-sentiment-1").find(unsupported), std::string::npos);
}

// ---- Translation

// What `apertium <mode>` gives for `text`, run here on a file holding it.
std::string apertiumReference(const TempDir& dir, const std::string& mode, const std::string& text) {
  // The stream is a temporary, closed before the command starts, so apertium reads the whole text.
  // No newline is added, which keeps the input the same as the job's.
  std::ofstream(dir / "reference.txt", std::ios::binary) << text;
  const ProgramRun run = runProgram("/usr/bin/apertium", {mode, dir.file("reference.txt")});
  if (run.exitStatus != 0) throw std::runtime_error("apertium failed: " + run.err);
  return run.out;
}

class TranslationJobEndToEndTest : public LanguageJobsFixture {
 protected:
  TranslationJobEndToEndTest() : LanguageJobsFixture("translation-e2e") {}
  void SetUp() override {
    // Both directions are required: the first test translates from English with eng-spa and then
    // from Spanish with spa-eng. The check comes before the base SetUp(), so a skipped test does
    // not go through it.
    const auto pairs = language::installedApertiumPairs();
    if (!language::findApertiumPair(pairs, "en", "es") || !language::findApertiumPair(pairs, "es", "en"))
      GTEST_SKIP() << "apertium-eng-spa is not installed";
    LanguageJobsFixture::SetUp();
  }
};

TEST_F(TranslationJobEndToEndTest, EnglishToSpanishEqualsTheApertiumCommand) {
  start();
  const std::string english = "The old man sold his small house near the river and bought a new car.";
  sendPlain("translate-1", "apple_translate",
            {{"payload", {{"text", english}, {"source_lang", "en"}, {"target_lang", "es"}}}});
  const json::Json payload = completed("translate-1");
  EXPECT_EQ(payload["engine_used"], "apple_translate");
  EXPECT_EQ(payload["metering"], json::Json({{"characters", static_cast<double>(english.size())}}));
  const json::Json result = json::parse(payload["inline_result_json"].get<std::string>());
  // The job names languages by two letters, the command by Apertium's mode, so en to es is eng-spa
  // here.
  const std::string reference = apertiumReference(dir_, "eng-spa", english);
  EXPECT_EQ(result["translated_text"], reference);
  // The expected array is assembled as text; dumping the reference as a JSON string puts in the
  // quotes and escapes it needs.
  EXPECT_EQ(result["translations"],
            json::Json::parse(R"([{"source_language":"en","translated_text":)" + json::Json(reference).dump() + "}]"));
  EXPECT_EQ(result["target_language"], "es");
  EXPECT_EQ(result["object"], "translation.result");

  // No source given: the Spanish text's language is identified first.
  const std::string spanish = "Mañana vamos a visitar a nuestros abuelos en el pueblo.";
  // A list under "texts" and the short key "target" are accepted here, next to "text" and
  // "target_lang" in the first job.
  sendPlain("translate-2", "apple_translate", {{"texts", {spanish}}, {"target", "en"}});
  const json::Json detected = json::parse(completed("translate-2")["inline_result_json"].get<std::string>());
  EXPECT_EQ(detected["source_language"], "es");
  EXPECT_EQ(detected["translated_text"], apertiumReference(dir_, "spa-eng", spanish));
}

TEST_F(TranslationJobEndToEndTest, SealedTranslationAndThePairsThatAreNotInstalled) {
  start();
  const std::string english = "I would like two cups of coffee, please.";
  const crypto::Bytes key =
      sendSealed("sealed-translate-1", "apple_translate", {{"texts", {english}}, {"source", "en"}, {"target", "es"}});
  const json::Json payload = completed("sealed-translate-1");
  EXPECT_EQ(payload["engine_used"], "apple_translate:sealed_xpc_v1");
  const json::Json result = openedResult("sealed-translate-1", key, payload);
  EXPECT_EQ(result["translated_text"], apertiumReference(dir_, "eng-spa", english));

  const std::string unavailable = "translation requires an installed on-device language pack";
  // Three refusals that must stay distinguishable: a pair that is not installed, a source language
  // that can't be identified from digits, and a tag that is not well formed. Their texts differ,
  // so mixing them up fails a check.
  sendPlain("translate-ja", "apple_translate", {{"text", english}, {"source_lang", "en"}, {"target_lang", "ja"}});
  EXPECT_NE(failed("translate-ja").find("(XPCTranslationContractError error 3.)"), std::string::npos);
  sendPlain("translate-digits", "apple_translate", {{"text", "12345 678"}, {"target_lang", "es"}});
  EXPECT_NE(failed("translate-digits").find("(XPCTranslationContractError error 2.)"), std::string::npos)
      << "no source language can be identified";
  sendPlain("translate-bad", "apple_translate", {{"text", english}, {"source_lang", "not a tag!"}});
  EXPECT_NE(failed("translate-bad").find("input_rejected: translation XPC request has invalid text or language tags"),
            std::string::npos);
  (void)unavailable;
}

// ---- Semantic rerank

struct WordVector {
  const char* word;
  std::array<float, 3> vector;
};

// Cat, kitten and purrs point mainly along the first axis, car, engine and drives along the third,
// and dog lies between the first two, so the scores spread widely. Zebra, quagga and "and" are
// absent, which gives the tests their unknown words.
constexpr WordVector kVectors[] = {
    {"cat", {1.0f, 0.1f, 0.0f}},     {"kitten", {0.9f, 0.2f, 0.1f}}, {"dog", {0.7f, 0.6f, 0.0f}},
    {"car", {0.0f, 0.2f, 1.0f}},     {"engine", {0.1f, 0.0f, 0.9f}}, {"purrs", {0.8f, -0.3f, 0.2f}},
    {"drives", {-0.2f, 0.3f, 0.8f}}, {"the", {0.1f, 0.1f, 0.1f}},
};

// A text line with the number of words and the dimension, here "8 3", then for each word its
// letters, a space, twelve bytes of vector and a newline. The count comes from the table, so a new
// row needs no change here.
std::string vectorFile() {
  std::string out = std::to_string(std::size(kVectors)) + " 3\n";
  for (const WordVector& entry : kVectors) {
    out += std::string(entry.word) + " ";
    for (float x : entry.vector) {
      // Shifting the bits out writes the lowest byte first whatever the machine's own order: 1.0f
      // is 0x3F800000 and becomes 00 00 80 3F.
      const auto bits = std::bit_cast<std::uint32_t>(x);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    out += "\n";
  }
  return out;
}

// The rerank computed here: the mean of the known words' vectors (words split
// on spaces, lower case, no punctuation in these texts), the cosine with the
// query's, -1 for a text without a known word; best first, ties by index.
std::vector<std::pair<std::size_t, double>> referenceRanking(const std::string& query,
                                                             const std::vector<std::string>& documents) {
  // Returns the sum, not divided by the number of known words. The cosine ignores length, so the
  // sum scores as the mean would, up to rounding; the count just tells whether a word was known.
  const auto mean = [](const std::string& text) {
    std::array<double, 3> sum{};
    int known = 0;
    std::istringstream words(text);
    for (std::string word; words >> word;)
      for (const WordVector& entry : kVectors)
        if (word == entry.word) {
          for (int i = 0; i < 3; ++i) sum[i] += entry.vector[i];
          ++known;
        }
    return std::make_pair(sum, known);
  };
  const auto cosine = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (int i = 0; i < 3; ++i) {
      dot += a[i] * b[i];
      aa += a[i] * a[i];
      bb += b[i] * b[i];
    }
    // A zero vector would divide by zero, so the query needs a known word; documents without one
    // are kept away by the caller below.
    return dot / (std::sqrt(aa) * std::sqrt(bb));
  };
  const auto [q, qKnown] = mean(query);
  std::vector<std::pair<std::size_t, double>> ranked;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto [d, known] = mean(documents[i]);
    ranked.emplace_back(i, known > 0 ? cosine(q, d) : -1.0);
  }
  // The sort has to be stable: equal scores then keep the index order in which they were added.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

class RerankJobEndToEndTest : public LanguageJobsFixture {
 protected:
  // vectors_ is set before this body runs and holds just the path; the file itself is written
  // here, ahead of start().
  RerankJobEndToEndTest() : LanguageJobsFixture("rerank-e2e") {
    std::ofstream(dir_ / "en-vectors.bin", std::ios::binary) << vectorFile();
  }
  files::testing::ScopedEnv vectors_{"TOLVANE_TEST_WORD_VECTORS", (dir_ / "en-vectors.bin").string()};

  // Compares the first `count` ranks, so a result cut short by top_n is checked against the head
  // of the full reference.
  void expectRanking(const json::Json& result, const std::string& query, const std::vector<std::string>& documents,
                     std::size_t count) {
    const auto reference = referenceRanking(query, documents);
    EXPECT_EQ(result["object"], "rerank.result");
    EXPECT_EQ(result["usage"], json::Json({{"queries", 1}}));
    // Ends this helper alone on failure, keeping the loop from reading missing entries.
    ASSERT_EQ(result["results"].size(), count) << result.dump();
    for (std::size_t i = 0; i < count; ++i) {
      const json::Json& entry = result["results"][i];
      EXPECT_EQ(entry["index"], reference[i].first) << "rank " << i;
      // The reference is computed in double precision, so scores are compared within 1e-6 rather
      // than exactly.
      EXPECT_NEAR(entry["score"].get<double>(), reference[i].second, 1e-6) << "rank " << i;
      EXPECT_EQ(entry["document"], documents[reference[i].first]);
    }
  }
};

TEST_F(RerankJobEndToEndTest, DocumentsComeOutInTheOrderTheVectorsGive) {
  start();
  // The query sums to (1.8, 0.0, 0.4). "the cat" sums to (1.1, 0.2, 0.1) and scores about 0.976,
  // "kitten and cat" 0.974, "dog drives car" 0.405 and "the car engine" 0.310, while "zebra
  // quagga" gets -1. With top_n 4 the result is therefore documents 2, 5, 4 and 3.
  const std::string query = "the kitten purrs";
  const std::vector<std::string> documents = {"the car engine", "zebra quagga",   "the cat",
                                              "dog drives car", "kitten and cat", "the cat"};
  sendPlain("rerank-1", "bge_rerank", {{"query", query}, {"documents", documents}, {"top_n", 4}});
  const json::Json payload = completed("rerank-1");
  EXPECT_EQ(payload["engine_used"], "bge_rerank:isolated_v1");
  EXPECT_EQ(payload["metering"], json::Json({{"queries", 1.0}}));
  const json::Json result = json::parse(payload["inline_result_json"].get<std::string>());
  expectRanking(result, query, documents, 4);
  // The two equal documents sit side by side in document order.
  const auto at = [&](std::size_t index) {
    for (std::size_t i = 0; i < result["results"].size(); ++i)
      if (result["results"][i]["index"] == index) return i;
    // Out of range for a result of four, and a pair of misses can't pass either: 99 is not 99 + 1.
    return std::size_t(99);
  };
  EXPECT_EQ(at(5), at(2) + 1) << result.dump();

  // Every document: the one without a known word scores -1 and comes last.
  sendPlain("rerank-2", "bge_rerank", {{"payload", {{"query", query}, {"texts", documents}}}});
  const json::Json all = json::parse(completed("rerank-2")["inline_result_json"].get<std::string>());
  // The request gave no top_n, so all six documents are expected. It also named the list "texts"
  // and wrapped it in "payload", which has to work like "documents" above.
  expectRanking(all, query, documents, documents.size());
  EXPECT_EQ(all["results"].back()["index"], 1);
  EXPECT_EQ(all["results"].back()["score"], -1.0);

  // A query none of whose words has a vector cannot be ranked.
  sendPlain("rerank-3", "bge_rerank", {{"query", "zebra"}, {"documents", documents}});
  EXPECT_NE(failed("rerank-3").find("(XPCRerankContractError error 5.)"), std::string::npos);
}

TEST_F(RerankJobEndToEndTest, SealedRerankOpensToTheSameRanking) {
  start();
  // The query sums to (0.1, 0.2, 1.9). "the car engine" scores about 0.998, "dog drives car" 0.890
  // and "the cat" 0.158, so top_k 2, which limits the result as top_n does, leaves documents 2 and
  // 1.
  const std::string query = "car engine";
  const std::vector<std::string> documents = {"the cat", "dog drives car", "the car engine"};
  const crypto::Bytes key =
      sendSealed("sealed-rerank-1", "bge_rerank", {{"query", query}, {"documents", documents}, {"top_k", 2}});
  const json::Json payload = completed("sealed-rerank-1");
  EXPECT_EQ(payload["engine_used"], "bge_rerank:sealed_xpc_v1");
  EXPECT_EQ(payload["metering"], json::Json({{"queries", 1.0}}));
  expectRanking(openedResult("sealed-rerank-1", key, payload), query, documents, 2);
}

}  // namespace language_job
}  // namespace tolvane::testing
