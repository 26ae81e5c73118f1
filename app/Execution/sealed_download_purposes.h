// The download purposes that fetch the inline sealed inputs, with their body
// caps. A kind's ciphertext cap must not exceed the cap of the purpose that
// fetches it, or its largest inputs never arrive; the checks below hold the two
// together. The trusted downloader's purpose table takes its sealed caps from here.
#pragma once

#include <cstdint>

#include "app/Execution/sealed_text_contracts.h"

namespace tolvane::sealed {

enum class DownloadPurpose {
  sealedCiphertext,          // 1 MiB + 16
  sealedChatCiphertext,      // the sealed chat input: 1,179,648 + 16
  sealedWideTextCiphertext,  // 2 MiB + 16
};

constexpr std::int64_t downloadCap(DownloadPurpose purpose) {
  switch (purpose) {
    case DownloadPurpose::sealedCiphertext: return 1'048'592;
    case DownloadPurpose::sealedChatCiphertext: return 1'179'664;
    case DownloadPurpose::sealedWideTextCiphertext: return 2'097'168;
  }
  return 0;
}

// The purpose each inline kind's runner fetches its ciphertext with.
template <class Request>
constexpr DownloadPurpose kDownloadPurpose = DownloadPurpose::sealedCiphertext;
template <>
inline constexpr DownloadPurpose kDownloadPurpose<SealedXPCMLXLLMRequest> = DownloadPurpose::sealedChatCiphertext;
template <>
inline constexpr DownloadPurpose kDownloadPurpose<SealedXPCRerankRequest> = DownloadPurpose::sealedWideTextCiphertext;

template <class Request>
constexpr bool downloadFits() {
  return static_cast<std::int64_t>(Request::kRules.ciphertextMax) <= downloadCap(kDownloadPurpose<Request>);
}
static_assert(downloadFits<SealedXPCMLXLLMRequest>());
static_assert(downloadFits<SealedXPCCPUBenchRequest>());
static_assert(downloadFits<SealedXPCEmbeddingRequest>());
static_assert(downloadFits<SealedXPCRerankRequest>());

}  // namespace tolvane::sealed
