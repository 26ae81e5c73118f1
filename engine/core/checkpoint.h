#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/mapped_file.h"
#include "engine/core/tensor_view.h"

namespace nerrin {

// Every tensor of a model directory's safetensors files, looked up by name.
// Tensor data is never copied: views point into the files' mappings.
struct Checkpoint {
  std::vector<std::shared_ptr<MappedFile>> files;
  std::map<std::string, TensorView> tensors;

  // Maps every "*.safetensors" file of the directory, in byte order of names.
  static Checkpoint open_directory(const std::string& dir);
  void add_file(const std::string& path);
  // The tensors of one safetensors file's bytes (views into them), read as
  // add_file reads a mapped file; `label` names the file in errors.
  static std::map<std::string, TensorView> read_tensors(const std::uint8_t* data, std::uint64_t length,
                                                         const std::string& label);

  const TensorView* find(const std::string& name) const;
  const TensorView& get(const std::string& name) const;
  // Sum of the tensors' byte lengths (headers not counted).
  std::uint64_t total_bytes() const;
};

}  // namespace nerrin
