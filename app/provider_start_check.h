// What every root checks before it brings the provider engine up, headless
// or desktop: a program that left out part of its composition is refused at
// its start with one line, not at the first task that needs the missing part.
#pragma once

namespace tolvane {

// Throws ProviderHostError (text ProviderHost::kNoDownloadInstalled) when the
// process installed no download for task inputs (TrustedDownload::installShared).
void requireProviderStartReady();

}  // namespace tolvane
