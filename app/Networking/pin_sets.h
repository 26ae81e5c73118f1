#pragma once

#include <set>
#include <string>

namespace tolvane {

// Public-key pins per lower-case host (base64 SHA-256 of the key's external
// representation). Both control-plane hosts are listed, with empty sets in
// this build: the system trust evaluation alone decides. A deployment that
// wants pinning fills them in pin_sets.cpp.
std::set<std::string> pinSetFor(const std::string& lowercaseHost);

#if TOLVANE_TESTING
// Test builds only: replace the pins of one host (an empty set removes them).
void setPinSetForTesting(const std::string& lowercaseHost, std::set<std::string> pins);
#endif

}  // namespace tolvane
