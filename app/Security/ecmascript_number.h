#pragma once

#include <string>

namespace tolvane::envelope_detail {

// Appends ECMAScript Number::toString(10) of a finite value; returns false,
// appending nothing, for NaN and infinities.
bool appendEcmaScriptNumber(double value, std::string& out);

}  // namespace tolvane::envelope_detail
