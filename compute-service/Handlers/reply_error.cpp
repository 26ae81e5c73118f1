#include "compute-service/Handlers/reply_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "app/bundle_identity.h"
#include "platform/error/error_domains.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

const log::Logger& jobLog() {
  static const log::Logger logger(kComputeServiceBundleIdentifier, "jobs");
  return logger;
}

DomainError generic(const std::string& domain, int code) {
  return DomainError(domain, code, genericErrorDescription(domain, code));
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && name ? name.get() : type.name();
}

// A thrown error that names no domain answers kUnexpected; its type goes to
// the log (never its text, which could quote the request) so it can be given
// a domain.
DomainError unexpected(const std::string& type) {
  jobLog().error("job error of no domain: {}", type);
  return generic(error_domain::kUnexpected, 0);
}

struct Classified {
  DomainError reply;
  std::string engineMessage;  // the language model's own message, for the log only
};

Classified classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DomainError& e) {
    // A replayed sealed manifest answers the one text the coordinator knows for it.
    if (e.domain() == error_domain::kSealedReplay) return {DomainError(e.domain(), e.code(), e.what()), {}};
    return {generic(e.domain(), e.code()), e.domain() == error_domain::kLanguageModel ? e.what() : ""};
  } catch (const std::system_error& e) {
    // File errors of the system pass with their number.
    return {generic(error_domain::kPOSIX, e.code().value()), {}};
  } catch (const std::exception& e) {
    return {unexpected(typeName(typeid(e))), {}};
  } catch (...) {
    return {unexpected("a value that is not an exception"), {}};
  }
}

}  // namespace

std::string genericErrorDescription(const std::string& domain, int code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

DomainError replyError(std::exception_ptr error) { return classify(std::move(error)).reply; }

void logJobFailure(std::string_view taskID, std::exception_ptr error) {
  const Classified failure = classify(std::move(error));
  const DomainError& reply = failure.reply;
  if (failure.engineMessage.empty())
    jobLog().error("job {} failed: {} {}", taskID.empty() ? "-" : taskID, reply.domain(), reply.code());
  else
    jobLog().error("job {} failed: {} {}: {}", taskID.empty() ? "-" : taskID, reply.domain(), reply.code(),
                   failure.engineMessage);
}

}  // namespace tolvane
