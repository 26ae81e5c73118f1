/*
 * Checks a module file step by step, loads it and returns its table. The order matters: name,
 * folder, file type, owner and mode come first, then the hash, and only a file that passed them
 * all is loaded, because loading already runs its code. From the open onwards the checks and the
 * loader use one descriptor rather than the path. What the module serves can be compared with the
 * declaration only after loading.
 */
#include "compute-service/JobFamilies/job_family_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/posix/descriptor_loader.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::families {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\u201c" + path.string() + "\u201d"; }

// Root's files, or the service's own (a development build run by its user).
void checkOwnerAndMode(const struct stat& st, const fs::path& path, const char* what) {
  // `what` opens the message, so the same refusal code still tells the folder from the module.
  switch (posix::codeFileTrust(st)) {
    case posix::CodeFileTrust::trusted: return;
    case posix::CodeFileTrust::wrongOwner:
      throw jobFamilyError(JobFamilyRefusal::wrongOwner, std::string(what) + " " + quoted(path) +
                                                             " is owned by uid " + std::to_string(st.st_uid) +
                                                             ", neither root nor the service's account.");
    case posix::CodeFileTrust::writableByOthers:
      throw jobFamilyError(JobFamilyRefusal::writableByOthers,
                           std::string(what) + " " + quoted(path) + " is writable by its group or by others.");
  }
}

// A plain file name: the module is looked up in the service's folder only.
bool isPlainFileName(const std::string& name) {
  // Joining paths with an absolute name would drop the folder altogether, and \"../x.so\" would
  // leave it. Refusing every slash covers both.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

DomainError jobFamilyError(JobFamilyRefusal refusal, const std::string& detail) {
  // The enum's number becomes the error code that callers see, so renumbering the enum changes the
  // answers.
  return DomainError(kJobFamilyErrorDomain, static_cast<int>(refusal), "The job module was refused: " + detail);
}

const JobFamilyTable& openJobFamilyModule(const fs::path& folder, const JobFamilyDeclaration& declaration) {
  if (!isPlainFileName(declaration.fileName))
    throw jobFamilyError(JobFamilyRefusal::missing, "\u201c" + declaration.fileName + "\u201d is not a file name.");
  const fs::path path = folder / declaration.fileName;

  struct stat folderStat {};
  // An empty folder, which serviceFolder returns on failure, fails in stat and is refused here as
  // missing.
  if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
    throw jobFamilyError(JobFamilyRefusal::missing, "the service's folder " + quoted(folder) + " cannot be read.");
  // Whoever may write to the folder can replace the files in it, so it has to meet the same rule
  // as the module.
  checkOwnerAndMode(folderStat, folder, "the service's folder");

  // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, which gets its
  // own message below.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) throw jobFamilyError(JobFamilyRefusal::missing, quoted(path) + " does not exist.");
    if (errno == ELOOP)
      throw jobFamilyError(JobFamilyRefusal::notARegularFile, quoted(path) + " is a symbolic link.");
    throw jobFamilyError(JobFamilyRefusal::unloadable,
                         quoted(path) + " cannot be opened: " + std::system_category().message(errno) + ".");
  }
  struct stat st {};
  // A directory can be opened read-only, so it gets this far and is refused by its type.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw jobFamilyError(JobFamilyRefusal::notARegularFile, quoted(path) + " is not a regular file.");
  checkOwnerAndMode(st, path, "the module");

  std::string actual;
  try {
    actual = crypto::sha256HexOfDescriptor(fd.get());
  } catch (const std::system_error& error) {
    throw jobFamilyError(JobFamilyRefusal::unloadable, quoted(path) + " cannot be read: " + error.what() + ".");
  }
  if (actual != declaration.sha256)
    throw jobFamilyError(JobFamilyRefusal::hashMismatch, quoted(path) + " is not the module this service was built with (SHA-256 " +
                                                             actual + ", expected " + declaration.sha256 + ").");

  // RTLD_NOW resolves every symbol at once: a missing one refuses the module here instead of
  // ending a job halfway. RTLD_LOCAL keeps the module's symbols out of libraries loaded later.
  void* handle = posix::dlopenDescriptor(fd.get(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read and may return null, so it is called once and the
    // result tested.
    const char* reason = ::dlerror();
    throw jobFamilyError(JobFamilyRefusal::unloadable,
                         quoted(path) + " cannot be loaded: " + (reason != nullptr ? reason : "unknown reason") + ".");
  }
  // From here the module stays mapped whatever happens: its static
  // constructors have run and may have started threads.
  const auto entry = reinterpret_cast<JobFamilyEntry>(::dlsym(handle, kJobFamilyEntrySymbol));
  if (entry == nullptr)
    throw jobFamilyError(JobFamilyRefusal::incompatible,
                         quoted(path) + " has no " + std::string(kJobFamilyEntrySymbol) + " entry.");
  const JobFamilyTable* table = entry();
  // As sets, the methods compare without regard to order or repetition, but one missing or extra
  // method refuses the module. The loading handler relies on this: it uses the result of its
  // lookup without checking it.
  std::set<std::string> served;
  if (table != nullptr)
    for (const auto& [method, handler] : table->handlers) served.insert(method);
  if (table == nullptr || served != std::set<std::string>(declaration.methods.begin(), declaration.methods.end()))
    throw jobFamilyError(JobFamilyRefusal::incompatible,
                         quoted(path) + " does not serve the job methods the service was built with.");
  // A module bound to copies of its own would keep models the service's
  // evictions (memory pressure, other jobs) never reach.
  if (table->residentStore != &ResidentModelStore::shared())
    throw jobFamilyError(JobFamilyRefusal::incompatible,
                         quoted(path) + " does not share the service's resident model store.");
  // The reference stays valid because the handle is never closed.
  return *table;
}

fs::path serviceFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self.parent_path();
}

}  // namespace tolvane::families
