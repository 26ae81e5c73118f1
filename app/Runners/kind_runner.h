// A runner of one workload names the workload's record (job_kinds.h) once, in
// its base: the record's id, engine texts, sealed content type and caps are the
// runner's constants under the names the kind's code and tests read
// (XPCMLXLLMRunner::kWorkloadID, ::kSealedEngineUsed ...), and its
// constructors are the base's, public.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "app/Execution/job_kinds.h"

namespace tolvane {

// A runner of workload `W` that names only its id: an in-process runner of a
// workload whose service road is another runner's.
template <const job_kinds::Workload& W, class Base>
class WorkloadRunnerOf : public Base {
 public:
  static constexpr const job_kinds::Workload& kWorkload = W;
  static constexpr const char* kWorkloadID = W.id;

  // A kind is a concrete runner: its base's constructors, public.
  template <class... Args>
  explicit WorkloadRunnerOf(Args&&... args) : Base(std::forward<Args>(args)...) {}
};

// A runner of workload `W` on its service road: the record's texts and caps too.
template <const job_kinds::Workload& W, class Base>
class KindRunner : public WorkloadRunnerOf<W, Base> {
 public:
  static constexpr const char* kEngineUsed = W.engineUsed;
  static constexpr const char* kSealedEngineUsed = W.sealedEngineUsed;
  static constexpr const char* kSealedContentType = W.sealedContentType;
  static constexpr std::size_t kSealedManifestMaxBytes = W.sealedManifestMaxBytes;
  static constexpr std::int64_t kSealedInputMinBytes = W.sealedInputMinBytes;
  static constexpr std::int64_t kSealedInputMaxBytes = W.sealedInputMaxBytes;
  static constexpr std::int64_t kSealedOutputMaxBytes = W.sealedOutputMaxBytes;

  template <class... Args>
  explicit KindRunner(Args&&... args) : WorkloadRunnerOf<W, Base>(std::forward<Args>(args)...) {}
};

}  // namespace tolvane
