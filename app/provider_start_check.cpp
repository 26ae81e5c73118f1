/*
 * Stops a start with an exception when TrustedDownload reports that nothing is installed.
 */
#include "app/provider_start_check.h"

#include "app/Networking/trusted_download.h"
#include "app/provider_host.h"

namespace tolvane {

void requireProviderStartReady() {
  if (!TrustedDownload::installed()) throw ProviderHostError(ProviderHost::kNoDownloadInstalled);
}

}  // namespace tolvane
