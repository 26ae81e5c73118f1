#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace nerrin {

// Accumulated time and estimated bytes of one named step.
struct ProfileSection {
  std::string name;
  double total_seconds = 0;
  std::uint64_t call_count = 0;
  double total_bytes = 0;
};

// Sections in the order their names were first added. Names compare exactly.
class Profiler {
 public:
  std::vector<ProfileSection> sections;

  void add(const std::string& name, double seconds, double bytes);
  // The section of that name, or null.
  const ProfileSection* find(const std::string& name) const;
  double total_bytes() const;
  double total_seconds() const;
};

// Times one costly step into a profiler. With a null profiler it reads no
// clock and never computes the byte estimate, so unprofiled passes pay
// nothing. The step ends at end() or when the scope closes, unwinding
// included.
class Section {
 public:
  Section(Profiler* profiler, const char* name, double bytes) : profiler_(profiler), name_(name), bytes_(bytes) {
    if (profiler_ != nullptr) start_ = now();
  }
  // `estimate` returns the bytes; it is called only when profiling.
  template <typename Estimate>
    requires std::invocable<Estimate&>
  Section(Profiler* profiler, const char* name, Estimate&& estimate) : profiler_(profiler), name_(name) {
    if (profiler_ == nullptr) return;
    bytes_ = static_cast<double>(estimate());
    start_ = now();
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section() { end(); }

  void end() noexcept;

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  Profiler* profiler_;
  const char* name_;
  double bytes_ = 0;
  double start_ = 0;
};

}  // namespace nerrin
