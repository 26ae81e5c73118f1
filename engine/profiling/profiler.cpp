/*
 * Sums time and byte estimates per step name: a Section measures one step and passes the result to
 * Profiler::add, which finds the name by a linear search.
 */
#include "engine/profiling/profiler.h"

namespace nerrin {

void Profiler::add(const std::string& name, double seconds, double bytes) {
  for (ProfileSection& section : sections) {
    if (section.name != name) continue;
    section.total_seconds += seconds;
    section.total_bytes += bytes;
    ++section.call_count;
    return;
  }
  sections.push_back(ProfileSection{name, seconds, 1, bytes});
}

// The pointer aims into sections, so adding a new name may invalidate it.
const ProfileSection* Profiler::find(const std::string& name) const {
  for (const ProfileSection& section : sections)
    if (section.name == name) return &section;
  return nullptr;
}

double Profiler::total_bytes() const {
  double sum = 0;
  for (const ProfileSection& section : sections) sum += section.total_bytes;
  return sum;
}

double Profiler::total_seconds() const {
  double sum = 0;
  for (const ProfileSection& section : sections) sum += section.total_seconds;
  return sum;
}

void Section::end() noexcept {
  if (profiler_ == nullptr) return;
  Profiler* profiler = profiler_;
  // Cleared first, so the destructor after an explicit end() adds nothing more.
  profiler_ = nullptr;
  try {
    profiler->add(name_, now() - start_, bytes_);
  } catch (...) {
    // Profiling must never turn a finished step into a failure.
  }
}

}  // namespace nerrin
