#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::compute {

// The failures of the in-house engine path. Every one of them makes the caller
// fall back to its own path unless text was already delivered.
enum class PilotErrorKind { libraryUnavailable, incompatibleRuntime, refused, malformedEnvelope };

class PilotError : public KindDomainError<PilotErrorKind> {
 public:
  static constexpr const auto& kDomain = error_domain::kEnginePilot;
  explicit PilotError(PilotErrorKind kind);
  // With a sentence of its own in place of the kind's.
  PilotError(PilotErrorKind kind, const std::string& message);
};

// The interface generation this binding speaks.
inline constexpr std::int32_t kNerrinAbiVersion = 2;
// The backend the engine is asked for: the GPU where the model and its load
// settings run there on a hardware GPU, the CPU otherwise.
inline constexpr const char* kNerrinRequestedBackend = "auto";
// What a receipt may name as the backend that ran.
inline bool isNerrinBackend(std::string_view backend) { return backend == "cpu" || backend == "metal"; }

struct NerrinService;  // opaque engine handle
using NerrinEventSink = void (*)(void* ctx, const char* json, std::size_t len);

// libnerrin bound at run time, never linked. The file is opened once; the
// fingerprint is taken from that descriptor and the loader maps the same file
// through /proc/self/fd, so a file swapped between hashing and loading cannot
// slip in. One owner at a time; destroying it closes the library, so every
// service created through it must be freed first.
class NerrinLibrary {
 public:
  using CreateFn = int (*)(const char*, std::size_t, NerrinService**);
  using StartFn = int (*)(NerrinService*, const char*, std::size_t, NerrinEventSink, void*);
  using StartRgbFn = int (*)(NerrinService*, const char*, std::size_t, const std::uint8_t*, std::size_t,
                             NerrinEventSink, void*);
  using ImageGeometryFn = int (*)(NerrinService*, const char*, const char*, const char*, const char*, std::int32_t,
                                  std::int32_t, std::int32_t*, std::int32_t*, std::int32_t*);
  using FreeFn = void (*)(NerrinService*);

  // Binds `path`. Throws PilotError (libraryUnavailable: the file cannot be
  // opened or loaded, or it or its folder is owned by another account than
  // root or the service's or writable by group or others, with a sentence
  // naming the file; incompatibleRuntime: wrong interface version or a
  // required function missing) and std::system_error when reading fails.
  explicit NerrinLibrary(const std::filesystem::path& path);
  ~NerrinLibrary();
  NerrinLibrary(const NerrinLibrary&) = delete;
  NerrinLibrary& operator=(const NerrinLibrary&) = delete;

  // Lower-case hex SHA-256 of the loaded file, 64 characters.
  const std::string& revision() const { return revision_; }
  CreateFn create() const { return create_; }
  StartFn start() const { return start_; }
  StartRgbFn startRgb() const { return startRgb_; }              // may be null
  ImageGeometryFn imageGeometry() const { return imageGeometry_; }  // may be null
  FreeFn free() const { return free_; }
  bool supportsMlxChatPolicy() const { return supportsMlxChatPolicy_; }

  // Where the compute service finds the library: libnerrin.so beside the
  // service's executable.
  static std::filesystem::path defaultPath();

 private:
  void* handle_ = nullptr;
  std::string revision_;
  CreateFn create_ = nullptr;
  StartFn start_ = nullptr;
  StartRgbFn startRgb_ = nullptr;
  ImageGeometryFn imageGeometry_ = nullptr;
  FreeFn free_ = nullptr;
  bool supportsMlxChatPolicy_ = false;
};

}  // namespace tolvane::compute
