// Named weight arrays of the compute service's own networks, read from and
// written to safetensors files. This header never includes LibTorch: callers
// that only move weights around stay cheap to compile; code that computes with
// the arrays includes "platform/array/array_module.h".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::array {

// Element types the array library holds. LibTorch has no unsigned 32-bit type,
// so uint32 arrays (packed quantized weights) are held as int32 bits and keep
// their stored type here.
enum class ElementType { float32, float16, bfloat16, float64, uint32, int32, int64, uint8, int8, boolean };

std::size_t elementBytes(ElementType type);

// A folder without any ".safetensors" file. Carries the folder's last path
// component; compares equal by kind and name.
class LoadError : public DomainError {
 public:
  enum class Kind { missingComponent, unreadableFile };
  static constexpr const auto& kDomain = error_domain::kArrayWeightsLoad;
  LoadError(Kind kind, std::string subject, const std::string& detail);
  Kind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }
  friend bool operator==(const LoadError& a, const LoadError& b) {
    return a.kind_ == b.kind_ && a.subject_ == b.subject_;
  }

 private:
  Kind kind_;
  std::string subject_;
};

// Weights that do not fit a module: the key, and what is wrong with it.
class ModuleUpdateError : public DomainError {
 public:
  enum class Kind { missingKey, extraKey, shapeMismatch, invalidQuantization, unsupportedElementType };
  static constexpr const auto& kDomain = error_domain::kArrayModuleUpdate;
  ModuleUpdateError(Kind kind, std::string key);
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// Parameter path -> array. Arrays read from files point into the files'
// read-only mappings (no copy); they stay valid while any array of the file
// lives. Write into a clone, never in place.
class Weights {
 public:
  struct Info {
    ElementType type = ElementType::float32;
    std::vector<std::int64_t> shape;
  };

  Weights();
  ~Weights();
  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;

  std::size_t size() const;
  bool contains(const std::string& key) const;
  // Keys in ascending byte order.
  std::vector<std::string> keys() const;
  Info info(const std::string& key) const;
  // The array's bytes, little-endian, row-major.
  std::vector<std::uint8_t> bytes(const std::string& key) const;
  // A floating-point array's values widened to float32, row-major; throws
  // std::invalid_argument for integer arrays.
  std::vector<float> floats(const std::string& key) const;
  // Copies `data` (shape product x element size bytes) in under `key`,
  // replacing an array stored there.
  void set(const std::string& key, ElementType type, std::vector<std::int64_t> shape,
           std::span<const std::uint8_t> data);
  void set(const std::string& key, std::vector<std::int64_t> shape, std::span<const float> values);

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Every "*.safetensors" file of `folder` (extension compared exactly), in
// ascending order of file names; a key found in two files keeps the array of
// the file read first. No such file: LoadError missingComponent with the
// folder's name. Listing errors (std::filesystem::filesystem_error) pass on;
// a malformed file gives LoadError unreadableFile.
Weights loadArrays(const std::filesystem::path& folder);

// One safetensors file, in full. A malformed file gives LoadError
// unreadableFile; a missing one too (callers that must tell the two apart
// check for the file first).
Weights loadArrayFile(const std::filesystem::path& file);

// Writes one safetensors file (atomically: a temporary file renamed into
// place). Arrays are laid out by element size, largest first, then by key, so
// every array starts aligned to its element size.
void saveArrays(const std::filesystem::path& file, const Weights& weights);

}  // namespace tolvane::array
