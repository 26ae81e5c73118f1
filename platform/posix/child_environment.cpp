/*
 * Copies this process's environment into owned strings, edits that copy, and hands out the pointer
 * array that execve takes. Changes go through set(), which drops the pointer array so that the
 * next get() rebuilds it. Call reserveProcessID() before get() and get() before the fork;
 * fillProcessID() then only writes digits into memory that already exists.
 */
#include "platform/posix/child_environment.h"

#include <unistd.h>

#include <string_view>

extern char** environ;

namespace tolvane::posix {
namespace {

// Digits of the largest pid_t, and the terminator.
constexpr std::size_t kProcessIDRoom = 21;

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::string>& values) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries_.emplace_back(*entry);
  for (const auto& [name, value] : values) set(name, name + "=" + value);
}

void ChildEnvironment::set(const std::string& name, std::string entry) {
  pointers_.clear();
  // Erasing before appending keeps one entry per name, even if the inherited environment held the
  // name twice.
  std::erase_if(entries_, [&name](const std::string& e) { return nameOf(e) == name; });
  entries_.push_back(std::move(entry));
}

void ChildEnvironment::reserveProcessID(const std::string& name) {
  set(name, name + "=" + std::string(kProcessIDRoom, '\0'));
  processIDName_ = name;
}

void ChildEnvironment::fillProcessID() noexcept {
  if (processIDDigits_ == nullptr) return;
  char digits[kProcessIDRoom];
  std::size_t n = 0;
  // Digits come out lowest first, so 4071 is stored as 1704 and copied out backwards below.
  for (auto pid = static_cast<unsigned long>(::getpid()); n == 0 || pid != 0; pid /= 10)
    digits[n++] = static_cast<char>('0' + pid % 10);
  char* out = processIDDigits_;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

char* const* ChildEnvironment::get() {
  if (pointers_.empty()) {
    processIDDigits_ = nullptr;
    // Pointers are taken once the vector has stopped growing: a short string may keep its
    // characters inside the string object, so moving it would leave them dangling.
    for (std::string& entry : entries_) {
      pointers_.push_back(entry.data());
      if (processIDName_ && nameOf(entry) == *processIDName_)
        processIDDigits_ = entry.data() + processIDName_->size() + 1;
    }
    pointers_.push_back(nullptr);
  }
  return pointers_.data();
}

}  // namespace tolvane::posix
