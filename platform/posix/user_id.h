#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tolvane::posix {

// A user id written as plain decimal digits ("1000"), as systemd's instance
// name and the command line carry it. Anything else is nothing: signs,
// spaces, trailing text, leading zeros, and values past the largest real id
// ((uid_t)-1 means "no id" to the kernel's calls).
std::optional<uid_t> parseUserId(std::string_view text);

}  // namespace tolvane::posix
