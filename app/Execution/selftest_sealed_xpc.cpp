/*
 * Runs the check behind "--selftest-sealed-xpc" and turns its outcome into text and an exit
 * status. runCommand picks how to reach the service and what to demand of the peer, then drives
 * run on a local io_context. run asks the broker for the registration first and for a signature
 * second, since the signature means nothing without the key to check it against. Failures travel
 * as exceptions as far as run, which converts them to a FAIL line.
 */
#include "app/Execution/selftest_sealed_xpc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/Execution/compute_service_protocol.h"
#include "app/Security/sealed_executor_key_proof.h"
#include "app/bundle_identity.h"
#include "platform/crypto/p256.h"
#include "platform/exec/run_until_complete.h"
#include "platform/json/base64.h"
#include "platform/xpc/service_socket.h"

namespace tolvane::SealedXpcSelfTest {

namespace {

using ContractError = SealedExecutorKeyContractError;

std::string caseName(ContractError::Kind kind) {
  switch (kind) {
    case ContractError::Kind::invalidRegistration: return "invalidRegistration";
    case ContractError::Kind::invalidProofChallenge: return "invalidProofChallenge";
    case ContractError::Kind::invalidProofSignature: return "invalidProofSignature";
    case ContractError::Kind::keyUnavailable: return "keyUnavailable";
  }
  return "keyUnavailable";
}

// An uncompressed point is 65 bytes, or 520 bits; at 6 bits a character that takes 87 characters
// without padding. The alphabet is the URL-safe one, so '+', '/' and '=' are refused here, before
// any decoding.
bool isBase64UrlKeyText(const std::string& text) {
  if (text.size() != 87) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::span<const std::uint8_t> challengeBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kChallenge.data()), kChallenge.size()};
}

}  // namespace

void verify(std::span<const std::uint8_t> signature, const SealedExecutorKeyRegistration& registration,
            std::span<const std::uint8_t> challenge) {
  if (!isBase64UrlKeyText(registration.publicKeyX963B64)) throw ContractError(ContractError::Kind::invalidRegistration);
  const auto point = json::base64UrlDecode(registration.publicKeyX963B64);
  // 65 bytes are the 0x04 prefix of an uncompressed point followed by two 32-byte coordinates. A
  // compressed point, which starts with 0x02 or 0x03, is therefore refused.
  if (!point || point->size() != 65 || point->front() != 0x04) throw ContractError(ContractError::Kind::invalidRegistration);
  std::optional<crypto::P256PublicKey> key;
  // The checks above look only at the form of the text. Errors from the key import are translated
  // here, so that a bad key is reported as invalidRegistration whichever step finds it.
  try {
    key = crypto::P256PublicKey::fromX963(std::span<const std::uint8_t>(point->data(), point->size()));
  } catch (const std::exception&) {
    throw ContractError(ContractError::Kind::invalidRegistration);
  }
  if (!key->isValidDerSignature(signature, challenge)) {
    throw ContractError(ContractError::Kind::invalidProofSignature);
  }
}

asio::awaitable<Result> run(const SealedExecutorKeyBroker& broker) {
  // Result starts with exitStatus 1, so a path that throws needs to set only the text. The status
  // becomes 0 after the last check has passed.
  Result result;
  try {
    if (kChallenge.size() != SealedExecutorKeyProof::kChallengeBytes) throw ContractError(ContractError::Kind::invalidProofChallenge);
    const SealedExecutorKeyRegistration registration = co_await broker.registration();
    registration.validate();
    const std::vector<std::uint8_t> signature = co_await broker.proofSignature(challengeBytes());
    SealedExecutorKeyProof::validateDER(signature);
    verify(signature, registration, challengeBytes());
    result.exitStatus = 0;
    result.stdoutText = "selftest-sealed-xpc: PASS (signed host authenticated no-network XPC recipient key)\n";
  } catch (const ContractError& error) {
    result.stderrText = "selftest-sealed-xpc: FAIL: " + caseName(error.kind()) + "\n";
  } catch (const std::exception& error) {
    result.stderrText = std::string("selftest-sealed-xpc: FAIL: ") + error.what() + "\n";
  }
  co_return result;
}

int runCommand(std::ostream& out, std::ostream& err, std::shared_ptr<exec::Clock> clock) {
  namespace fs = std::filesystem;
  const fs::path packaged = xpc::packagedServiceSocketPath(kComputeServiceBundleIdentifier, ::getuid());
  const fs::path executable = fs::read_symlink("/proc/self/exe").parent_path() / "TolvaneComputeService";
  std::shared_ptr<xpc::ServiceActivator> activator;
  SealedExecutorKeyBroker::Connect connect;
  xpc::PeerRequirement service;
  // The packaged socket wins whenever its path exists. The activator is created only in the other
  // branch, so nothing is launched beside a packaged service.
  if (fs::exists(packaged)) {
    // A packaged service runs under its own account, named by its socket.
    connect = [packaged] { return xpc::connectServiceSocket(packaged); };
    struct stat socketFile {};
    if (::stat(packaged.c_str(), &socketFile) != 0) {
      err << "selftest-sealed-xpc: FAIL: the service socket cannot be read\n" << std::flush;
      return 1;
    }
    // The owner of the socket file is the account the peer must run under. This branch demands no
    // particular executable.
    service.uid = socketFile.st_uid;
  } else {
    activator = std::make_shared<xpc::ServiceActivator>(xpc::serviceSocketPath(kComputeServiceBundleIdentifier), executable);
    // The lambda holds its own reference to the activator, so the broker can connect for as long
    // as it keeps the function.
    connect = [activator] { return activator->connect(); };
    service = xpc::PeerRequirement::sameUser(executable);
  }
  const SealedExecutorKeyBroker broker(std::move(connect), std::move(service), std::move(clock));
  asio::io_context io;
  const Result result = exec::runToEnd(io, run(broker));
  out << result.stdoutText << std::flush;
  err << result.stderrText << std::flush;
  return result.exitStatus;
}

}  // namespace tolvane::SealedXpcSelfTest
