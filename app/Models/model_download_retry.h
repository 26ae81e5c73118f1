// Which download failures deserve another attempt: transport failures by their
// URL-loading code (never by their English text), other errors by phrases that
// name a lost or missing connection.
#pragma once

#include <exception>

namespace tolvane::ModelDownloadRetry {

bool isTransient(const std::exception& error);
bool isTransient(const std::exception_ptr& error);

}  // namespace tolvane::ModelDownloadRetry
