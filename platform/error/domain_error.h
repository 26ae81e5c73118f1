#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane {

// An error as it is reported across the system's boundaries (the IPC link,
// job contracts, transport failures, the sealed formats, the engine): the
// domain that defines it, its code within that domain, and the description a
// user may be shown (what()). Every error type that crosses a boundary
// derives from it, so one catch sees every domain; the domains and the
// meaning of their codes are listed in platform/error/error_domains.h.
class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int code, const std::string& description);

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  std::string_view description() const noexcept { return what(); }

  friend bool operator==(const DomainError& a, const DomainError& b) noexcept {
    return a.code_ == b.code_ && a.domain_ == b.domain_ && a.description() == b.description();
  }

 private:
  std::string domain_;
  int code_;
};

// A domain whose codes are the cases of `Kind`: kind() is the typed case and
// code() its number, so the two cannot disagree.
template <class Kind>
class KindDomainError : public DomainError {
 public:
  KindDomainError(std::string_view domain, Kind kind, const std::string& description)
      : DomainError(std::string(domain), static_cast<int>(kind), description), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tolvane
