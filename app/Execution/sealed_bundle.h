// The file containers of the sealed kinds. An input bundle is
//   magic (8 ASCII bytes) | header length N (u32 big-endian) | header JSON | payloads
// with the file's size exactly 12 + N + the declared payload lengths; an output
// bundle is
//   magic | result length M (u32 big-endian) | result JSON | produced file.
// Payloads are copied in pieces of at most 1 MiB, never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::sealed {

// A fault of a container. Kinds report it as their own invalidInput or
// invalidOutput; it never crosses the service boundary itself (internal:
// platform/error/error_domains.h).
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kCopyPieceBytes = 1'048'576;

struct BundleLayout {
  std::string_view magic;  // 8 ASCII bytes
  std::uint32_t headerMaxBytes = 0;
  std::uint64_t payloadMaxBytes = 0;  // all payloads together
};

// An input bundle opened and read up to the end of its header. Files it
// extracts are removed when it is destroyed, unless keep() was called.
class InputBundle {
 public:
  // Regular file (a final symbolic link is not followed), size in
  // (12, 12 + header cap + payload cap], magic, header length 1..cap, header a
  // JSON object. Throws BundleError.
  static InputBundle open(const std::filesystem::path& plaintext, const BundleLayout& layout);
  // A bundle without the JSON header: the magic, then fields the kind reads
  // with readNext() and extractNext(). The file's size must lie in
  // (minExclusive, maxBytes]. Throws BundleError.
  static InputBundle openHeaderless(const std::filesystem::path& plaintext, std::string_view magic,
                                    std::uint64_t minExclusive, std::uint64_t maxBytes);

  InputBundle(InputBundle&&) noexcept = default;
  InputBundle& operator=(InputBundle&&) = delete;  // would drop files still to be removed
  ~InputBundle();

  const contracts::Json& header() const { return header_; }
  // The header's key set equals the mapping's keys (required and optional).
  void requireHeaderKeys(const record_mapping::KeySet& keys) const;
  // The declared payloads fill the rest of the file exactly, and stay within the cap.
  void requirePayloads(std::span<const std::uint64_t> declared) const;
  // Copies the next `bytes` of payload into a fresh 0600
  // "<prefix>-<UUID><extension>" file in `directory`.
  std::filesystem::path extractNext(std::uint64_t bytes, const std::filesystem::path& directory,
                                    std::string_view prefix, std::string_view extension);
  // Copies the next `bytes` of payload into a fresh 0600 file at `destination`.
  std::filesystem::path extractNextTo(std::uint64_t bytes, const std::filesystem::path& destination);
  // Reads the next `bytes` into memory, for small payloads (checked by requirePayloads first).
  std::string readNext(std::uint64_t bytes);
  // Bytes not yet read.
  std::uint64_t remaining() const { return payloadBytes_; }
  // The extracted files now belong to the caller.
  void keep() { extracted_.clear(); }

 private:
  InputBundle() = default;
  // Opens a regular file (no final link followed) of a size in
  // (minExclusive, maxBytes] and checks its magic; the size is returned.
  static InputBundle openChecked(const std::filesystem::path& plaintext, std::string_view magic,
                                 std::uint64_t minExclusive, std::uint64_t maxBytes, std::uint64_t& size);

  posix::UniqueFd fd_;
  std::uint64_t payloadBytes_ = 0;
  std::uint64_t payloadMaxBytes_ = 0;
  contracts::Json header_;
  std::vector<std::filesystem::path> extracted_;
};

// The payloads of a multi-file bundle, copied into a fresh 0700
// "<prefix>-<UUID>" directory of `root`, file i named `nameOf(i)`; `check` may
// refuse a copied file by throwing. On any failure the whole directory is
// removed; a directory that cannot be created is std::system_error.
struct ExtractedDirectory {
  std::filesystem::path directory;          // the caller's to remove
  std::vector<std::filesystem::path> files;  // in payload order
};
ExtractedDirectory extractIntoPrivateDirectory(InputBundle& bundle, std::span<const std::uint64_t> sizes,
                                               const std::filesystem::path& root, std::string_view prefix,
                                               const std::function<std::string(std::size_t)>& nameOf,
                                               const std::function<void(const std::filesystem::path&)>& check);

// A declared byte length: a positive whole number (no fraction, no boolean) at most `max`.
std::uint64_t byteLength(const contracts::Json& header, std::string_view key, std::uint64_t max);

// Writes magic | length | resultJSON | produced file into a fresh 0600
// `destination`. The result must be 1..resultMaxBytes, the produced file a
// regular file of producedMin..producedMax bytes. Throws BundleError; a
// half-written destination is removed.
void packOutputBundle(std::string_view magic, std::string_view resultJSON, std::size_t resultMaxBytes,
                      const std::filesystem::path& produced, std::uint64_t producedMin, std::uint64_t producedMax,
                      const std::filesystem::path& destination);

// A file to append to a bundle, with the size it was checked to have.
struct SizedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};
// Writes magic | header length | header | the inline parts | the files into a
// fresh 0600 `destination`, each file copied in pieces and required to hold
// exactly its checked size. Throws BundleError; a half-written destination is
// removed.
void writeBundle(std::string_view magic, std::string_view header, std::span<const std::string_view> inlineParts,
                 std::span<const SizedFile> files, const std::filesystem::path& destination);

// The parts of an output bundle held in memory (the coordinator's side, and tests).
struct OutputBundleView {
  std::string_view resultJSON;
  std::string_view file;
};
OutputBundleView unpackOutputBundle(std::string_view bytes, std::string_view magic, std::size_t resultMaxBytes);

// The container of an input bundle in memory: the coordinator's side and tests.
std::string packInputBundle(std::string_view magic, std::string_view header, std::span<const std::string_view> payloads);

// Copies an open regular file of 1..maxBytes bytes into a fresh 0600
// "tv-xpc-<purpose>-input-<UUID>.<extension>" in `directory`, reading exactly
// the size it had when opened. Throws BundleError; nothing is left on failure.
std::filesystem::path copyBoundedPrivateFile(int fd, std::uint64_t maxBytes, const std::filesystem::path& directory,
                                             std::string_view purpose, std::string_view extension);

namespace detail {
std::filesystem::path writePrivateFile(std::string_view bytes, const std::filesystem::path& directory,
                                       std::string_view prefix);
}

// A result (such as a JSON document) written to a fresh 0600 "<prefix>-<UUID>"
// file for sealing. Empty or over `maxBytes` raises the calling kind's own
// `tooLarge` case; a write failure is std::system_error.
template <class Case>
std::filesystem::path writePrivateResultFile(std::string_view bytes, std::size_t maxBytes,
                                             const std::filesystem::path& directory, std::string_view prefix,
                                             Case tooLarge) {
  if (bytes.empty() || bytes.size() > maxBytes) contracts::raise(tooLarge);
  return detail::writePrivateFile(bytes, directory, prefix);
}

// Runs `body`; a container fault becomes the kind's `as` case.
template <class Case, class Body>
auto reportingBundleFaults(Case as, Body&& body) {
  try {
    return body();
  } catch (const BundleError&) {
    contracts::raise(as);
  } catch (const json::JsonError&) {
    contracts::raise(as);
  }
}

}  // namespace tolvane::sealed

namespace tolvane::sealed {

// A bundle whose JSON is its whole content (magic | length | JSON, no payload
// after it), of at most `maxFileBytes`, decoded by `mapping` with its exact key
// set. Every fault is the kind's `invalid`.
template <class Record, class Case, class Mapping>
Record readJSONOnlyBundle(const std::filesystem::path& plaintext, std::string_view magic, std::uint64_t maxFileBytes,
                          const Mapping& mapping, Case invalid) {
  return reportingBundleFaults(invalid, [&] {
    InputBundle bundle = InputBundle::open(plaintext, {magic, static_cast<std::uint32_t>(maxFileBytes - 12), 0});
    bundle.requirePayloads({});
    static const record_mapping::KeySet keys = record_mapping::keysOf<Record>(mapping);
    bundle.requireHeaderKeys(keys);
    return record_mapping::decode<Record>(bundle.header(), mapping);
  });
}

}  // namespace tolvane::sealed
