/*
 * Compares two texts byte by byte first and normalises both only when they differ.
 */
#include "app/Security/runner_ipc_text.h"

#include "platform/unicode/unicode.h"

namespace tolvane::runner_ipc {

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return unicode::nfc(a) == unicode::nfc(b);
}

}  // namespace tolvane::runner_ipc
