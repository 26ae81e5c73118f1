// Opening a job family module, checked the way the engine library is: the
// file must sit in the service's own folder under its build-time name, be a
// regular file (no symbolic link) owned by root or by the service's account
// and writable by nobody else, in a folder of the same kind, and hash to the
// SHA-256 the service was built with. The loader maps the very descriptor
// that was hashed (/proc/self/fd/N), so a file swapped after the check cannot
// slip in. A module is never closed: the heavy libraries it brings (LibTorch)
// cannot be unloaded safely, and the process is short-lived anyway.
//
// Loading happens inside the service, after its sandbox is in place (no
// network, the seccomp filter, the namespaces); a module inherits all of it.
#pragma once

#include <filesystem>
#include <string>

#include "compute-service/JobFamilies/job_family.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::families {

inline constexpr const auto& kJobFamilyErrorDomain = error_domain::kJobFamily;

// Why a module is refused; the code of the DomainError the job answers.
enum class JobFamilyRefusal {
  missing = 1,           // no such file in the service's folder
  notARegularFile = 2,   // a symbolic link, a directory, a device
  wrongOwner = 3,        // neither root nor the service's account owns it (or its folder)
  writableByOthers = 4,  // its group or others may write it (or its folder)
  hashMismatch = 5,      // not the module this service was built with
  unloadable = 6,        // the loader refused it
  incompatible = 7,      // no entry, other methods than declared, or a resident store of its own
};

// The DomainError of a refusal, with a sentence naming the file.
DomainError jobFamilyError(JobFamilyRefusal refusal, const std::string& detail);

// Opens `declaration` from `folder` and returns its table, valid for the life
// of the process. Throws the DomainError of jobFamilyError.
const JobFamilyTable& openJobFamilyModule(const std::filesystem::path& folder, const JobFamilyDeclaration& declaration);

// The folder of the running executable, where its modules are.
std::filesystem::path serviceFolder();

}  // namespace tolvane::families
