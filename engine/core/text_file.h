#pragma once

#include <string>

namespace nerrin {

// The whole file as bytes, unchanged. Fails with "nerrin: cannot read <path>".
std::string read_text_file(const std::string& path);

}  // namespace nerrin
