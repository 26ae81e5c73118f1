// The trusted-download purpose that fetches each inline sealed input. A kind's
// ciphertext cap must not exceed the byte cap of the purpose that fetches it,
// or its largest inputs never arrive; the checks below hold the two together
// against the downloader's own table.
#pragma once

#include <cstdint>

#include "app/Execution/sealed_text_contracts.h"
#include "app/Networking/trusted_download_error.h"

namespace tolvane::sealed {

// The purpose each inline kind's runner fetches its ciphertext with.
template <class Request>
constexpr TrustedDownloadPurpose kDownloadPurpose = TrustedDownloadPurpose::sealedCiphertext;
template <>
inline constexpr TrustedDownloadPurpose kDownloadPurpose<SealedXPCMLXLLMRequest> =
    TrustedDownloadPurpose::sealedChatCiphertext;
template <>
inline constexpr TrustedDownloadPurpose kDownloadPurpose<SealedXPCRerankRequest> =
    TrustedDownloadPurpose::sealedWideTextCiphertext;

template <class Request>
constexpr bool downloadFits() {
  return static_cast<std::int64_t>(Request::kRules.ciphertextMax) <= trustedDownloadByteCap(kDownloadPurpose<Request>);
}
static_assert(downloadFits<SealedXPCMLXLLMRequest>());
static_assert(downloadFits<SealedXPCCPUBenchRequest>());
static_assert(downloadFits<SealedXPCEmbeddingRequest>());
static_assert(downloadFits<SealedXPCRerankRequest>());

}  // namespace tolvane::sealed
