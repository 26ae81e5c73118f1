#pragma once

#include <string>
#include <string_view>

namespace tolvane::envelope_detail {

// Appends the text quoted, escaping only what JSON requires: the quote, the
// backslash and the C0 controls. "/" and everything from U+007F up stay as
// they are; the text is taken as valid UTF-8.
void appendQuoted(std::string_view text, std::string& out);

}  // namespace tolvane::envelope_detail
