#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane {

// An error as it is reported across the system's boundaries (the IPC link,
// job contracts, transport failures): the domain that defines it, its code
// within that domain, and the description a user may be shown (what()).
// Layers with richer errors of their own convert to this one where they hand
// an error on.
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

}  // namespace tolvane
