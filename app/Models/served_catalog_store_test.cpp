/*
 * Feeds hand-built manifest payloads to ServedCatalogStore and checks which ids each family ends
 * up with, which rows are refused and when a change is reported. Small builders produce an entry
 * that passes each check, and a test then spoils one part of it, so a refusal can be traced to
 * that part. The table-driven tests share expectCases(), which applies one altered entry to a new
 * store. Expected ids and some pins are written out literally, so a change to the compiled tables
 * has to be followed here.
 */
#include "app/Models/served_catalog_store.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/flux_image_generation_contract.h"
#include "app/Models/mlx_model_catalog.h"

namespace tolvane {
namespace served_catalog_store_test {

using json::Json;
using Family = ServedCatalogStore::Family;
using IdSet = ServedCatalogStore::IdSet;

// The id must exist in the compiled catalogue, since the iterator is dereferenced without a test
// against the end.
const MLXCatalogEntry& row(const std::string& id) {
  const auto& entries = MLXModelCatalog::entries();
  return *std::find_if(entries.begin(), entries.end(), [&](const MLXCatalogEntry& e) { return e.id == id; });
}

// The parameters are Json and not string or integer, so that a test can put a value of the wrong
// type in any field, such as true for the size.
Json file(Json path = "model.safetensors", Json size = 1024, Json sha = std::string(64, 'a')) {
  Json f = Json::object();
  f["path"] = std::move(path);
  f["sha256"] = std::move(sha);
  f["size_bytes"] = std::move(size);
  return f;
}

// The default tree digest is an arbitrary string of the right form. That is enough outside speech,
// where the store compares no digest value.
Json entry(const std::string& id, const std::string& workload, const std::string& framework, const std::string& repo,
           const std::string& revision, std::string tree = std::string(64, 'b')) {
  Json supply = Json::object();
  supply["kind"] = "snapshot";
  supply["framework"] = framework;
  supply["repo"] = repo;
  supply["revision"] = revision;
  supply["tree_sha256"] = std::move(tree);
  // Two valid files, so that the accepted case also covers a list with more than one element.
  supply["files"] = Json::array({file(), file("config.json", 12)});
  Json e = Json::object();
  e["id"] = id;
  e["workload_id"] = workload;
  e["supply"] = std::move(supply);
  return e;
}

// Repository and revision come from the compiled row, so these entries keep matching when a
// catalogue pin is updated.
Json catalogueEntry(const std::string& id, const std::string& workload, const std::string& framework) {
  return entry(id, workload, framework, row(id).repo, row(id).revision);
}

Json llm(const std::string& id = "qwen3-4b") { return catalogueEntry(id, "mlx_llm", "MLXLLM"); }

// Speech has no catalogue row to copy from, so its repository and revision are spelled out and
// must be kept equal to the compiled pin. The digest is a parameter because it is the part the
// speech test varies.
Json speech(std::string tree = std::string(ServedCatalogStore::expectedSpeechTreeSHA256())) {
  return entry("kokoro-82m-mlx", "kokoro_tts", "KokoroMLX", "mlx-community/Kokoro-82M-bf16",
               "87d59f5223df448062c0a6e6bc5619f050d73ac9", std::move(tree));
}

Json payloadWith(Json models) {
  Json p = Json::object();
  p["models"] = std::move(models);
  return p;
}

TEST(ServedCatalogStoreTest, EmptyPayloadEmptiesEverything) {
  ServedCatalogStore store;
  auto update = store.apply(Json::object());
  EXPECT_TRUE(update.rejectedRows.empty());
  EXPECT_TRUE(update.retired.empty());
  EXPECT_EQ(update.epoch, "");
  // A new store is already empty, so applying an empty payload makes no difference to it.
  EXPECT_FALSE(update.changed);
  for (std::size_t f = 0; f < ServedCatalogStore::kFamilyCount; ++f) EXPECT_TRUE(store.verified(Family(f)).empty());

  store.apply(payloadWith(Json::array({llm()})));
  // The same payload is a change once the store holds something: missing parts clear the old
  // contents and do not preserve them.
  EXPECT_TRUE(store.apply(Json::object()).changed);
  EXPECT_TRUE(store.verified(Family::mlxLLM).empty());
}

TEST(ServedCatalogStoreTest, RefusedCatalogueRowsAreReportedInRowOrder) {
  ServedCatalogStore store;
  // One character over the limit of 64; the id of exactly 64 further down is plausible and is
  // refused for another reason.
  const std::string longID(65, 'a');
  Json rows = Json::array();
  // Ten rows in total give eight messages, because the first "qwen3-4b" and "glm-ocr" are accepted
  // silently. "qwen2-vl-2b" is a catalogue row that is not offered, while "kokoro-82m-mlx" is
  // offered but belongs to speech, outside this catalogue. A numeric id counts as no id.
  for (Json id : {Json("qwen3-4b"), Json(longID), Json("org/model"), Json("qwen3-4b"), Json("qwen2-vl-2b"), Json(5),
                  Json("kokoro-82m-mlx"), Json(std::string(64, 'a')), Json("glm-ocr")}) {
    Json r = Json::object();
    r["id"] = id;
    // apply() looks at nothing but the id of a row, so a wrong repository here causes no message.
    r["repo"] = "ignored";
    rows.push_back(r);
  }
  rows.push_back(Json{{"name", "no id"}});
  Json payload = Json::object();
  payload["mlx_catalog"] = rows;
  const std::vector<std::string> expected = {
      longID + ": implausible id",
      "org/model: implausible id",
      "qwen3-4b: duplicate",
      "qwen2-vl-2b: not in this build's compiled offered-model allowlist",
      "<no id>: malformed row",
      "kokoro-82m-mlx: not in this build's compiled offered-model allowlist",
      std::string(64, 'a') + ": not in this build's compiled offered-model allowlist",
      "<no id>: malformed row",
  };
  EXPECT_EQ(store.apply(payload).rejectedRows, expected);
  EXPECT_FALSE(store.apply(payload).changed);  // rows change nothing else

  // Taken alone, "org/model" would be reported as implausible; the 7 beside it silences that too.
  payload["mlx_catalog"] = Json::array({Json{{"id", "org/model"}}, 7});
  EXPECT_TRUE(store.apply(payload).rejectedRows.empty());  // one non-object element: no rows at all
}

TEST(ServedCatalogStoreTest, VerifiesEachOfferedFamilyAndNeverTheOthers) {
  ServedCatalogStore store;
  // Each entry names a single workload and has no list, so it can count for one workload id at
  // most. "phi-4-mini" is therefore absent from mlxLLM below, although it is a language model with
  // the same framework.
  Json models = Json::array({
      llm("qwen3-4b"),
      catalogueEntry("glm-ocr", "mlx_vlm", "MLXVLM"),
      catalogueEntry("minilm-l6-v2", "llama_embed", "MLXEmbedding"),
      catalogueEntry("qwen3-reranker-0.6b", "mlx_rerank", "MLXRerank"),
      speech(),
      entry("whisper-large-v3-turbo", "whisper_ane", "MLXWhisper", "mlx-community/whisper-large-v3-turbo-8bit",
            "6aa6bbfc758a7718e89f46850e867a1d9d4003d9"),
      entry("wan2.2-ti2v-5b", "mlx_video", "WanVideo", "Wan-AI/Wan2.2-TI2V-5B-Diffusers",
            "597e961110b8a962bd7c13e027b5577353010d1b"),
      entry(std::string(kFlux2ModelID), "mlx_image_gen", "Flux2Image", std::string(kFlux2ModelRepo),
            std::string(kFlux2PinnedRevision)),
      entry("birefnet", "mlx_bgremove", "BiRefNet", "ZhengPeng7/BiRefNet", "21fe6d62b801266014ae8945ee81c805cac528cf"),
      // Families this build does not offer stay empty.
      catalogueEntry("phi-4-mini", "mlx_finetune", "MLXLLM"),
      entry("sd-turbo", "sd_mlx", "StableDiffusion", "stabilityai/sd-turbo", "c52634a1e9498ffcf9e226efabc3b43823a1e0e0"),
      catalogueEntry("glm-ocr", "coreml_vision", "MLXVLM"),
      // A catalogue model the build does not offer.
      catalogueEntry("qwen2-vl-2b", "mlx_vlm", "MLXVLM"),
  });
  ASSERT_TRUE(store.apply(payloadWith(models)).changed);
  EXPECT_EQ(store.verified(Family::mlxLLM), IdSet{"qwen3-4b"});
  EXPECT_EQ(store.verified(Family::mlxVLM), IdSet{"glm-ocr"});
  EXPECT_EQ(store.verified(Family::mlxEmbed), IdSet{"minilm-l6-v2"});
  EXPECT_EQ(store.verified(Family::mlxRerank), IdSet{"qwen3-reranker-0.6b"});
  EXPECT_EQ(store.verified(Family::mlxSpeech), IdSet{"kokoro-82m-mlx"});
  EXPECT_EQ(store.verified(Family::mlxWhisper), IdSet{"whisper-large-v3-turbo"});
  // Both whisper families share one pin and framework, and the entry's workload "whisper_ane" is
  // all that separates them here.
  EXPECT_TRUE(store.verified(Family::mlxWhisperSubtitle).empty()) << "authorised for transcription only";
  EXPECT_EQ(store.verified(Family::mlxVideo), IdSet{"wan2.2-ti2v-5b"});
  EXPECT_EQ(store.verified(Family::mlxImageGen), IdSet{"flux2-klein-4b"});
  EXPECT_EQ(store.verified(Family::mlxBgRemove), IdSet{"birefnet"});
  // These entries carry the right pins, so what keeps the sets empty is that the build does not
  // offer their workloads.
  for (Family f : {Family::mlxFinetune, Family::coreMLVision, Family::mlxImage, Family::sdMLXImage}) {
    EXPECT_TRUE(store.verified(f).empty()) << ServedCatalogStore::workloadID(f);
  }
  // Applying equal contents again must not count as a change, since the refresher evicts models
  // only on a change.
  EXPECT_FALSE(store.apply(payloadWith(models)).changed);
}

TEST(ServedCatalogStoreTest, RetiredIdsLeaveEveryFamilyAndImplausibleOnesAreDropped) {
  ServedCatalogStore store;
  Json payload = payloadWith(Json::array({llm("qwen3-4b"), llm("phi-4-mini"), speech()}));
  store.apply(payload);
  // Two ids are plausible; "bad/id" fails on the slash and the last one on its 65 characters.
  payload["retired_model_ids"] = Json::array({"qwen3-4b", "kokoro-82m-mlx", "bad/id", std::string(65, 'x')});
  auto update = store.apply(payload);
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(update.retired, (IdSet{"qwen3-4b", "kokoro-82m-mlx"}));
  EXPECT_EQ(store.retired(), update.retired);
  // "phi-4-mini" survives, which shows that retirement removes single ids and not the whole
  // family.
  EXPECT_EQ(store.verified(Family::mlxLLM), IdSet{"phi-4-mini"});
  EXPECT_TRUE(store.verified(Family::mlxSpeech).empty());

  payload["retired_model_ids"] = Json::array({"qwen3-4b", 7});  // not all strings: none retired
  EXPECT_TRUE(store.apply(payload).retired.empty());
}

TEST(ServedCatalogStoreTest, ChangedEpochAloneIsAChange) {
  ServedCatalogStore store;
  Json payload = payloadWith(Json::array({llm()}));
  payload["catalog_epoch"] = "e1";
  EXPECT_TRUE(store.apply(payload).changed);
  EXPECT_FALSE(store.apply(payload).changed);
  // The models stay the same, so the epoch is the single difference between the two payloads.
  payload["catalog_epoch"] = "e2";
  auto update = store.apply(payload);
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(update.epoch, "e2");
  EXPECT_EQ(store.epoch(), "e2");
  payload["catalog_epoch"] = 3;  // not a string: empty
  EXPECT_EQ(store.apply(payload).epoch, "");
}

// One model entry changed one way; is it still verified for "mlx_llm"?
struct EntryCase {
  const char* name;
  // Edits the valid entry in place before it is wrapped in a payload.
  std::function<void(Json&)> change;
  bool verified;
};

// Each case gets its own store, so no earlier result can leak into the next. SCOPED_TRACE adds the
// case name to a failure, and EXPECT lets the remaining cases run.
void expectCases(const std::vector<EntryCase>& cases) {
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServedCatalogStore store;
    Json e = llm();
    c.change(e);
    store.apply(payloadWith(Json::array({e})));
    EXPECT_EQ(store.verified(Family::mlxLLM).contains("qwen3-4b"), c.verified);
  }
}

TEST(ServedCatalogStoreTest, AuthorisedWorkloads) {
  // Takes Json elements so that a list can mix strings with other types, as the last case does.
  auto list = [](std::vector<Json> ids) { return [ids](Json& e) { e["authorized_workload_ids"] = ids; }; };
  // Eight plausible fillers and the entry's own workload make nine distinct ids, so the limit of
  // eight is the one rule broken.
  std::vector<Json> nine;
  for (int i = 0; i < 8; ++i) nine.push_back("w" + std::to_string(i));
  nine.push_back("mlx_llm");
  // The entry's own workload is "mlx_llm" unless a case changes it. Note the last two cases: an
  // empty list is well formed and authorises nothing, whereas a list with a number in it counts as
  // absent, and the own workload then suffices.
  expectCases({
      {"own workload, no list", [](Json&) {}, true},
      {"other own workload, no list", [](Json& e) { e["workload_id"] = "mlx_vlm"; }, false},
      {"no workload id", [](Json& e) { e.erase("workload_id"); }, false},
      {"list holds own and this workload", list({"mlx_llm", "mlx_finetune"}), true},
      {"own vlm, list names llm", [](Json& e) {
         e["workload_id"] = "mlx_vlm";
         e["authorized_workload_ids"] = Json::array({"mlx_vlm", "mlx_llm"});
       }, true},
      {"repeated id", list({"mlx_llm", "mlx_llm"}), false},
      {"nine ids", list(nine), false},
      {"without own workload", [](Json& e) {
         // The list names the workload asked for but leaves out the entry's own, which makes the
         // whole list invalid.
         e["workload_id"] = "mlx_vlm";
         e["authorized_workload_ids"] = Json::array({"mlx_llm"});
       }, false},
      {"implausible id", list({"mlx_llm", "a/b"}), false},
      {"empty list", list({}), false},
      {"list not all strings: own workload decides", list({"mlx_vlm", 3}), true},
  });
}

TEST(ServedCatalogStoreTest, SnapshotDescriptions) {
  auto supply = [](const char* key, Json value) { return [key, value](Json& e) { e["supply"][key] = value; }; };
  // Replaces both default files, so each case contains just the files it names.
  auto files = [](Json list) { return [list](Json& e) { e["supply"]["files"] = list; }; };
  // The sizes 0.5 and 1.5 show the truncation: the first becomes 0 and is refused, the second
  // becomes 1 and passes. The two paths of plain ASCII mark the limit at 512 and 513 characters.
  expectCases({
      {"as built", [](Json&) {}, true},
      {"absolute path", files(Json::array({file("/model.safetensors")})), false},
      {"dot-dot path", files(Json::array({file("a/../model.safetensors")})), false},
      {"empty path", files(Json::array({file("")})), false},
      {"path of 512 characters", files(Json::array({file(std::string(512, 'p'))})), true},
      {"path of 513 characters", files(Json::array({file(std::string(513, 'p'))})), false},
      {"path of 300 two-byte characters", files(Json::array({file([] {
         // 300 characters of two bytes each make 600 bytes. That is over 512, so the store has to
         // count characters, and 300 is within the limit.
         std::string p;
         for (int i = 0; i < 300; ++i) p += "\xC3\xA9";
         return p;
       }())})), true},
      {"size 0", files(Json::array({file("m", 0)})), false},
      {"size 0.5", files(Json::array({file("m", 0.5)})), false},
      {"size 1.5", files(Json::array({file("m", 1.5)})), true},
      {"size as text", files(Json::array({file("m", "1024")})), false},
      {"size true", files(Json::array({file("m", true)})), false},
      {"upper-case file digest", files(Json::array({file("m", 1, std::string(64, 'A'))})), false},
      {"one bad file of two", files(Json::array({file(), file("m", 0)})), false},
      {"file not an object", files(Json::array({file(), "m"})), false},
      {"empty files", files(Json::array()), false},
      {"upper-case tree digest", supply("tree_sha256", std::string(64, 'B')), false},
      {"short tree digest", supply("tree_sha256", std::string(63, 'b')), false},
      {"other revision", supply("revision", std::string(40, '0')), false},
      {"other repository", supply("repo", "mlx-community/other"), false},
      {"framework MLXVLM", supply("framework", "MLXVLM"), false},
      {"kind not snapshot", supply("kind", "archive"), false},
      {"supply not an object", [](Json& e) { e["supply"] = "snapshot"; }, false},
  });
}

TEST(ServedCatalogStoreTest, AnyPassingEntryOfAnIdCounts) {
  ServedCatalogStore store;
  Json bad = llm();
  // The first entry names a revision other than the pinned one and is skipped; the valid entry
  // after it must still be considered.
  bad["supply"]["revision"] = std::string(40, '0');
  store.apply(payloadWith(Json::array({bad, llm()})));
  EXPECT_EQ(store.verified(Family::mlxLLM), IdSet{"qwen3-4b"});
}

TEST(ServedCatalogStoreTest, SpeechNeedsTheExpectedTreeDigestAndAllObjectEntries) {
  ServedCatalogStore store;
  // This digest has the right form, so the entry passes the general snapshot check and is removed
  // by the comparison with the compiled digest.
  store.apply(payloadWith(Json::array({speech(std::string(64, 'c'))})));
  EXPECT_TRUE(store.verified(Family::mlxSpeech).empty());
  // The first entry of the id decides.
  store.apply(payloadWith(Json::array({speech(std::string(64, 'c')), speech()})));
  EXPECT_TRUE(store.verified(Family::mlxSpeech).empty());
  // The control case: the right digest with an ordinary entry beside it, before a stray element is
  // added.
  store.apply(payloadWith(Json::array({speech(), llm()})));
  EXPECT_EQ(store.verified(Family::mlxSpeech), IdSet{"kokoro-82m-mlx"});
  // One element that is not an object empties speech; other families skip it.
  store.apply(payloadWith(Json::array({speech(), llm(), "stray"})));
  EXPECT_TRUE(store.verified(Family::mlxSpeech).empty());
  EXPECT_EQ(store.verified(Family::mlxLLM), IdSet{"qwen3-4b"});
}

TEST(ServedCatalogStoreTest, PlausibleIDs) {
  EXPECT_TRUE(ServedCatalogStore::isPlausibleID("qwen3.5-4b_v2"));
  // The pair of lengths 64 and 65 fixes the limit as inclusive.
  EXPECT_TRUE(ServedCatalogStore::isPlausibleID(std::string(64, 'a')));
  EXPECT_FALSE(ServedCatalogStore::isPlausibleID(std::string(65, 'a')));
  EXPECT_FALSE(ServedCatalogStore::isPlausibleID(""));
  EXPECT_FALSE(ServedCatalogStore::isPlausibleID("a b"));
  // The accented letter is two bytes above the ASCII range, and neither is in the permitted set.
  EXPECT_FALSE(ServedCatalogStore::isPlausibleID("caf\xC3\xA9"));
  // Comparing addresses proves that repeated calls give one and the same store, not equal copies.
  EXPECT_EQ(&ServedCatalogStore::shared(), &ServedCatalogStore::shared());
}

}  // namespace served_catalog_store_test
}  // namespace tolvane
