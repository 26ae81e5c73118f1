#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error_domains.h"

namespace tolvane {

// The one method table between the app and the tool-executor service; its
// hash is compared at hello. The request carries the virtual-machine bundle
// and the task-storage directory as two O_PATH descriptors (the app's grant
// of exactly those two places); the reply's one blob is the JSON of a
// ToolGuestRuntimeStatus.
inline constexpr std::string_view kToolExecutorGuestRuntimeStatusSelector =
    "guestRuntimeStatus:cloneDirectoryBookmark:reply:";
inline constexpr std::string_view kToolExecutorServiceName = "tool-executor-service";

// The service's own refusal: the process is already serving its one request,
// or a granted place could not be taken up.
inline constexpr std::string_view kToolExecutorServiceErrorDomain = error_domain::kToolExecutorService;
inline constexpr int kToolExecutorServiceBusyCode = 1;
inline constexpr std::string_view kToolExecutorServiceBusyDescription = "the tool executor service is busy";

std::uint64_t toolExecutorServiceMethodTableHash();

}  // namespace tolvane
