#include <array>
#include <cstdint>

#include "app/Security/envelope.h"

namespace tolvane {

namespace {

// One domain byte, an ASCII label naming the kind of signed message, a zero
// byte. Shared with the coordinator's signer; a signature made for one kind
// never verifies as another.
template <std::size_t N>
constexpr std::array<std::uint8_t, N + 1> domainBytes(std::uint8_t number, const char (&label)[N]) {
  std::array<std::uint8_t, N + 1> bytes{};
  bytes[0] = number;
  for (std::size_t i = 0; i + 1 < N; ++i) bytes[i + 1] = static_cast<std::uint8_t>(label[i]);
  bytes[N] = 0;
  return bytes;
}

constexpr auto kTaskAssign = domainBytes(0x01, "task-assign");
constexpr auto kModelManifest = domainBytes(0x02, "model-manifest");
constexpr auto kSealedExecution = domainBytes(0x03, "sealed-execution");

static_assert(kTaskAssign.size() == 13 && kModelManifest.size() == 16 && kSealedExecution.size() == 18);

}  // namespace

crypto::ByteView Envelope::domainTaskAssign() { return kTaskAssign; }
crypto::ByteView Envelope::domainModelManifest() { return kModelManifest; }
crypto::ByteView Envelope::domainSealedExecution() { return kSealedExecution; }

}  // namespace tolvane
