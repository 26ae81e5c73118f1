// Sample runner IPC records for the tests: one self-consistent start envelope
// and a control envelope for the same run.
#pragma once

#include "app/Security/runner_ipc_messages.h"

namespace tolvane::runner_ipc_fixtures {

// Values that appear in more than one part must stay identical: "build-digest" in negotiation and
// attestation, "op.transcribe" and "impl.whisper" in identity and attestation, and the input and
// output contract and schema names. Change one copy and the envelope stops agreeing with itself.
inline PortableRunnerIPCStartEnvelope start() {
  PortableRunnerIPCStartEnvelope s;
  s.schemaVersion = "portable-runner-ipc-v1";
  s.messageType = "start";
  s.offeringEffect = "transcribe";
  s.identity = {"req-1", "task-1", 1, "run-1", "idem-1", "op.transcribe", "impl.whisper", "runner-contract", "1.0"};
  // The capability list and the nine limits are positional. The shifts give 1048576, 65536 and
  // 262144 bytes for envelope, payload and result.
  s.negotiation = {"negotiation-v1", "neg-1", "adv-1", "runner-a", "build-digest", "1",
                   {{"streaming", "1"}, {"cancel", "2"}},
                   {1 << 20, 1 << 16, 1 << 18, 4096, 16384, 8, 3, 1024, 60000}};
  s.artifactAttestation = {"attestation-v1", "manifest-v1", "manifest-1", "release-1", "build-digest", "manifest-digest",
                           "runtime-digest", "profile-1", "profile-digest", "input-contract", "input-schema",
                           "output-contract", "output-schema", "op.transcribe", "impl.whisper", "verifier-1",
                           "receipt-1", "receipt-digest", 1700000000000};
  s.payload = {"inline", "input-contract", "2", "input-schema", "payload-digest", 2048};
  s.resultContract = {"output-contract", "3", "output-schema"};
  s.issuedAtMs = 1700000000000;
  // 30000 ms after issuedAtMs, which is within the 60000 ms runtime limit above.
  s.deadlineMs = 1700000030000;
  return s;
}

// Takes the identity from start(), so both envelopes name the same run.
inline PortableRunnerIPCControlEnvelope control(std::int64_t sequence, PortableRunnerIPCControlAction action) {
  return {"portable-runner-ipc-v1", "control", start().identity, sequence, action, "owner_paused",
          1700000001000, 1700000002000};
}

}  // namespace tolvane::runner_ipc_fixtures
