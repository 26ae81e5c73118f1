#pragma once

#include "test-support/filesystem/temp_dir.h"

namespace nerrin::testing {

// The project's one scratch folder for tests, under the engine's test namespace.
using TempDir = ::tolvane::testing::TempDir;

}  // namespace nerrin::testing
