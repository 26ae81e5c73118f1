// Verify-and-apply of a 200-model signed manifest (parse the response body,
// verify the envelope, re-serialise it, apply the payload to the served
// catalogue) against the bare Ed25519 check of the same signed bytes, both
// measured in the same run so the reported ratio is machine-independent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/benchmark_timing.h"
#include "app/Security/envelope.h"
#include "app/Security/signed_manifest.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace {

using json::Json;
using testing::EnvelopeSigner;
using benchmark_timing::microseconds;
using benchmark_timing::timePerCall;

// 200 model entries shaped like the coordinator's: the offered catalogue
// models with real snapshot descriptions first, then models this build does
// not know, each with a handful of files.
Json manifestPayload() {
  Json models = Json::array();
  // Holds pointers into the table that entries() returns, so that table must outlive this
  // function; nothing is copied.
  std::vector<const MLXCatalogEntry*> offered;
  for (const MLXCatalogEntry& e : MLXModelCatalog::entries()) {
    if (GeneratedOfferingPolicy::offeredModelIDs().contains(e.id)) offered.push_back(&e);
  }
  // Catalogue models come first and invented ones fill up to 200. With 3 offered models, i = 0 to
  // 2 take catalogue ids and i = 3 becomes "served-model-3".
  for (int i = 0; i < 200; ++i) {
    // Guards each offered[i] below: the index is read only when this is true, so a short offered
    // list is never overrun.
    const bool known = static_cast<std::size_t>(i) < offered.size();
    const std::string id = known ? offered[i]->id : "served-model-" + std::to_string(i);
    Json files = Json::array();
    for (const char* path : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors.index.json",
                             "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}) {
      // The digest letter cycles through a to f, so it stays a valid hex digit: i = 7 gives 64
      // times "b" and a size of 1,000,007.
      files.push_back({{"path", path}, {"sha256", std::string(64, 'a' + i % 6)}, {"size_bytes", 1'000'000 + i}});
    }
    models.push_back({{"id", id},
                      {"workload_id", known && offered[i]->kind == MLXModelKind::vlm ? "mlx_vlm" : "mlx_llm"},
                      {"authorized_workload_ids", Json::array({"mlx_llm", "mlx_vlm"})},
                      {"supply",
                       {{"kind", "snapshot"},
                        {"framework", known && offered[i]->kind == MLXModelKind::vlm ? "MLXVLM" : "MLXLLM"},
                        {"repo", known ? offered[i]->repo : "org/" + id},
                        {"revision", known ? offered[i]->revision : std::string(40, '1')},
                        {"tree_sha256", std::string(64, 'f')},
                        {"files", files}}}});
  }
  Json rows = Json::array();
  for (const MLXCatalogEntry* e : offered) rows.push_back({{"id", e->id}});
  return {{"catalog_epoch", "bench"}, {"models", models}, {"mlx_catalog", rows}, {"retired_model_ids", Json::array()}};
}

void BM_VerifyAndApplyManifest200Models(benchmark::State& state) {
  EnvelopeSigner signer("bench-manifest");
  // Must come before the first verification, which has to find this signer's key among the
  // accepted ones.
  signer.trustAsRouterKey();
  const Json payload = manifestPayload();
  const Json envelope = signer.sign("model_manifest", payload, EnvelopeSigner::Domain::modelManifest);
  Json bodyObject = Json::object();
  bodyObject["signed"] = true;
  bodyObject["manifest"] = envelope;
  const std::string body = json::dump(bodyObject);
  // Read once, after signing, and passed to every verification, so the envelope does not age
  // against it however long the run lasts.
  const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(EnvelopeSigner::nowMs());
  std::shared_ptr<exec::Clock> clock = exec::systemClock();
  // One store serves all iterations, so after the first apply each further one brings a payload
  // the store has already been given.
  ServedCatalogStore store;

  // Shared by the benchmark loop and the later timePerCall, so both measure the same work. Returns
  // false when the result variant holds something other than a verified document, in which case
  // nothing is applied.
  auto verifyAndApply = [&] {
    auto verified = SignedManifest::verifyResponseBody(body, now, *clock);
    auto* document = std::get_if<SignedManifest::VerifiedDocument>(&verified);
    if (document == nullptr) return false;
    ServedCatalogStore::Update update = store.apply(document->payload);
    benchmark::DoNotOptimize(update);
    return true;
  };
  for (auto _ : state) {
    // Marks the run as failed, so that the time of an early return is not reported as a result.
    if (!verifyAndApply()) state.SkipWithError("verification failed");
  }

  // The bare signature check over the same signed bytes, in this run.
  const std::string message =
      EnvelopeSigner::signedMessage(EnvelopeSigner::Domain::modelManifest, "model_manifest", payload,
                                    envelope["sig"]["signed_at"].get<double>(), envelope["sig"]["nonce"]);
  // Ed25519 signatures are deterministic, so signing the message rebuilt with the envelope's own
  // time and nonce gives the signature of those same bytes.
  const crypto::Bytes signature = signer.privateKey().sign(crypto::asBytes(message));
  const auto key = signer.privateKey().publicKey();
  const auto bare =
      timePerCall([&] { benchmark::DoNotOptimize(key.isValidSignature(signature, crypto::asBytes(message))); });
  // Timed with the same helper as the bare check rather than taken from the loop above, so the two
  // durations can be divided.
  const auto ours = timePerCall(verifyAndApply);

  // Where the time goes, on the same bytes.
  const auto parse = timePerCall([&] { benchmark::DoNotOptimize(json::parse(body)); });
  // Parsed outside the timed call, so that the verify figure leaves out JSON parsing.
  const Json parsed = json::parse(body);
  const auto verify = timePerCall([&] {
    // A new cache for each call, because the same envelope, and so the same nonce, is presented
    // every time.
    Envelope::NonceCache nonces;
    benchmark::DoNotOptimize(Envelope::verify(parsed["manifest"], now, SignedManifest::kSkewTolerance, nonces, Envelope::domainModelManifest()));
  });
  const auto apply = timePerCall([&] { benchmark::DoNotOptimize(store.apply(payload)); });
  state.counters["parse_us"] = microseconds(parse);
  state.counters["envelope_verify_us"] = microseconds(verify);
  state.counters["apply_us"] = microseconds(apply);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  // Read after all timing is done; a count of zero would show that the applies verified no model
  // of this family.
  state.counters["verified_llm_ids"] = static_cast<double>(store.verified(ServedCatalogStore::Family::mlxLLM).size());
  state.counters["bare_signature_us"] = microseconds(bare);
  state.counters["verify_and_apply_us"] = microseconds(ours);
  // A plain ratio without a unit: 600 µs against 60 µs reads 10.
  state.counters["times_bare_signature"] = ours / bare;
}

BENCHMARK(BM_VerifyAndApplyManifest200Models)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane

BENCHMARK_MAIN();
