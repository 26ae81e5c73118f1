#pragma once

#include <map>
#include <set>
#include <string>

namespace tolvane {

// Public-key pins per lower-case host (base64 SHA-256 of the key's external
// representation).
using PinSets = std::map<std::string, std::set<std::string>>;

// The pins this build ships: both control-plane hosts are listed, with empty
// sets, so the system trust evaluation alone decides. A deployment that wants
// pinning fills them in pin_sets.cpp.
const PinSets& deploymentPinSets();

}  // namespace tolvane
