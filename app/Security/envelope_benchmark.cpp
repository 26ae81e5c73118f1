// Envelope verification against the raw Ed25519 verification it wraps, and
// canonicalisation against the JSON library's own compact writer, each
// measured in the same run so the reported ratio is machine-independent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/Security/benchmark_timing.h"
#include "app/Security/envelope.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace {

using Json = json::Json;
using testing::EnvelopeSigner;
using benchmark_timing::timePerCall;

// About 2 KB of canonical text, shaped like an assignment.
Json assignPayload() {
  // A fixed literal keeps the input the same from run to run, so a change in the timings does not
  // come from the payload.
  Json payload = {{"task_id", "5f0c2a8e-2d3b-4c1e-9a7f-000000000001"},
                  {"workload", "text-generation"},
                  {"model", "org/model-7b-instruct-4bit"},
                  {"lease_expires_at", 1767225900000},
                  {"max_tokens", 512},
                  {"temperature", 0.7},
                  {"result_url", "https://bridge.example.test/v1/results/5f0c2a8e"}};
  Json messages = Json::array();
  // Even indexes give the user role and odd ones the assistant, from user at 0 to assistant at 13.
  // An entry takes about 125 bytes of compact JSON, so the fourteen turns supply most of the 2 KB,
  // and the two-byte é puts non-ASCII text through the encoder.
  for (int i = 0; i < 14; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "Caf\xC3\xA9 question number " + std::to_string(i) +
                                        " with enough text to fill the frame to a realistic size for a chat turn."}});
  }
  payload["messages"] = messages;
  return payload;
}

// About 2 MiB: many model entries with nested objects, numbers and names.
Json manifestPayload() {
  Json models = Json::array();
  // The condition writes out the whole array before adding an entry, so the build cost grows with
  // the square of the count; it stays outside the timed loops. The size passes 2,097,152 bytes by
  // less than one entry.
  for (int i = 0; models.dump().size() < 2 * 1024 * 1024; ++i) {
    models.push_back({{"id", "org/model-" + std::to_string(i)},
                      {"workloads", Json::array({"text-generation", "embedding", "rerank"})},
                      {"snapshot", {{"revision", "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0"}, {"size_bytes", 4200000000LL + i}}},
                      {"files", Json::array({{{"path", "model.safetensors"}, {"sha256", std::string(64, 'a')}},
                                             {{"path", "config.json"}, {"sha256", std::string(64, 'b')}}})},
                      {"price_per_token", 0.0000021 * (i + 1)},
                      {"enabled", i % 3 != 0},
                      {"notes", "R\xC3\xA9sum\xC3\xA9 line " + std::to_string(i)}});
  }
  return {{"version", 7}, {"models", models}};
}

void BM_EnvelopeVerifyAssign2KB(benchmark::State& state) {
  EnvelopeSigner signer("bench");
  Json envelope = signer.sign("assign", assignPayload());
  auto key = signer.privateKey().publicKey();
  Envelope::KeyResolver resolver = [key](const std::string&) { return std::optional(key); };
  // The time is read once and reused, so the envelope stays inside its clock window however long
  // the benchmark runs.
  const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(EnvelopeSigner::nowMs());
  // The benchmark loop and timePerCall both run this lambda, so the reported rate and the ratio
  // cover the same work, including building and filling the cache.
  auto verifyOnce = [&] {
    Envelope::NonceCache cache;  // a fresh cache: every call does the full check
    auto result = Envelope::verify(envelope, now, std::chrono::milliseconds(300'000), cache, resolver);
    benchmark::DoNotOptimize(result);
    return result.ok();
  };
  for (auto _ : state) {
    if (!verifyOnce()) state.SkipWithError("verification failed");
  }

  // The raw Ed25519 verification of the same signed bytes, in this run.
  std::string message = EnvelopeSigner::signedMessage(EnvelopeSigner::Domain::taskAssign, "assign",
                                                      envelope["payload"], envelope["sig"]["signed_at"].get<double>(),
                                                      envelope["sig"]["nonce"]);
  // Building the message and signing it stay outside the timed lambda, so the raw figure holds the
  // signature check alone, without encoding or base64 work.
  crypto::Bytes signature = signer.privateKey().sign(crypto::asBytes(message));
  const auto raw = timePerCall([&] { benchmark::DoNotOptimize(key.isValidSignature(signature, crypto::asBytes(message))); });
  const auto ours = timePerCall(verifyOnce);

  std::string canonical;
  Envelope::encode(envelope["payload"], canonical);
  state.counters["payload_bytes"] = static_cast<double>(canonical.size());
  state.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Both values are times per call, so raw over ours is the share of the raw rate that remains: 50
  // µs against 62.5 µs gives 0.8.
  state.counters["share_of_raw_ed25519_rate"] = raw / ours;
}

void BM_CanonicalizeManifest2MiB(benchmark::State& state) {
  Json manifest = manifestPayload();
  std::string out;
  auto encodeOnce = [&] {
    // encode appends, so without this the second call would leave two copies of the text and
    // double the byte count.
    out.clear();
    Envelope::encode(manifest, out);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) encodeOnce();
  // The same manifest is encoded in each iteration, so the size left in out by the last one holds
  // for them all.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));

  // The JSON library's own compact writer on the same value, in this run.
  const auto library = timePerCall([&] {
    std::string text = manifest.dump();
    benchmark::DoNotOptimize(text.data());
  });
  const auto ours = timePerCall(encodeOnce);
  state.counters["manifest_bytes"] = static_cast<double>(out.size());
  // Above 1 the canonical writer is the faster one: 10 ms for the library against 5 ms here gives
  // 2.
  state.counters["speed_vs_library_dump"] = library / ours;
}

BENCHMARK(BM_EnvelopeVerifyAssign2KB);
BENCHMARK(BM_CanonicalizeManifest2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane

// This defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
