// Intake of signed "assign" frames (message text -> JSON -> verify -> decoded
// assignment) beside the bare envelope verification it is built on, measured
// in the same run: the ratio shows what parsing and decoding add.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/Capability/router_intake.h"
#include "app/Security/benchmark_timing.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace {

using testing::EnvelopeSigner;

// Signs all assignments up front and keeps each both as text and as parsed JSON, so signing stays
// out of the timings and both measurements work on the same envelopes.
struct Frames {
  EnvelopeSigner signer{"bench"};
  std::vector<std::string> texts;
  std::vector<json::Json> parsed;
  double now = EnvelopeSigner::nowMs();
  // Built from the same value the frames are signed with, so their skew stays zero however long
  // the run takes. It must be declared after now, which it reads.
  exec::WallTime receivedAt = exec::wallTimeFromUnixMilliseconds(now);

  explicit Frames(int count) {
    for (int i = 0; i < count; ++i) {
      TaskAssignment a;
      // The large base keeps the last group at twelve digits: i = 5 gives 100000000005.
      a.id = "5f0c2a8e-2d3b-4c1e-9a7f-" + std::to_string(100000000000 + i);
      a.type = "llm_chat";
      a.attempt = 1;
      a.deliveryGeneration = 1;
      a.terminalDeliveryVersion = 1;
      a.inlineInputJSON = std::string(1200, 'x');
      auto envelope = signer.sign("assign", a.toJson(), EnvelopeSigner::Domain::taskAssign, now,
                                  "nonce-" + std::to_string(i));
      // Dumped before the move below empties the envelope.
      texts.push_back(json::dump(envelope));
      parsed.push_back(std::move(envelope));
    }
  }
  Envelope::KeyResolver resolver() const {
    // The key is captured by value, so the resolver does not refer back to this object. It answers
    // with that key for any key id.
    auto key = signer.privateKey().publicKey();
    return [key](const std::string&) { return std::optional(key); };
  }
};

void BM_RouterIntakeSignedAssign(benchmark::State& state) {
  Frames frames(4096);
  auto keys = frames.resolver();
  // Each side has its own cache; with a shared one, a frame verified by one side would be a replay
  // for the other.
  Envelope::NonceCache intakeNonces, bareNonces;
  std::size_t i = 0, j = 0;
  auto intakeOne = [&] {
    // After 4096 calls the frames start over, and their nonces must be forgotten or each would be
    // refused as a replay.
    if (i == frames.texts.size()) i = 0, intakeNonces.seen.clear();
    auto outcome = RouterIntake::take(router_frames::MessageKind::text, frames.texts[i++], frames.receivedAt, intakeNonces, keys);
    auto* verified = std::get_if<Envelope::Verified>(&outcome);
    // Reading the assignment is part of the timed work, so the ratio covers decoding as well as
    // parsing.
    if (verified == nullptr || !router_frames::readAssign(verified->payload)) state.SkipWithError("intake refused a frame");
  };
  auto bareOne = [&] {
    if (j == frames.parsed.size()) j = 0, bareNonces.seen.clear();
    if (!Envelope::verify(frames.parsed[j++], frames.receivedAt, RouterIntake::kSkewTolerance, bareNonces, keys).ok())
      state.SkipWithError("verify failed");
  };
  const auto bare = benchmark_timing::timePerCall(bareOne);
  for (auto _ : state) intakeOne();
  const auto intake = benchmark_timing::timePerCall(intakeOne);
  state.counters["intake_frames_per_s"] = 1.0 / intake.count();
  state.counters["bare_verify_per_s"] = 1.0 / bare.count();
  // Time per bare call over time per intake call: 40 us against 50 us gives 0.8, and values nearer
  // 1 mean less added cost.
  state.counters["intake_vs_verify"] = bare / intake;
}
BENCHMARK(BM_RouterIntakeSignedAssign);

}  // namespace
}  // namespace tolvane
BENCHMARK_MAIN();
