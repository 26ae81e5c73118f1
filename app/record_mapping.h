// Moved to platform/json so that services and packages describe their records
// the same way; kept here for code that still names the old place.
#pragma once

#include "platform/json/record_mapping.h"
