/*
 * Turns safetensors files into a name-to-view table without copying tensor data. Opening a
 * directory sorts its matching file names and adds the files one by one; adding a file maps it,
 * parses its JSON header and checks each entry's type, shape and offsets before a view is made.
 * Views hold raw pointers into the mappings, so the checkpoint keeps the mapped files alive beside
 * them. Anything malformed throws through fail.
 */
#include "engine/core/checkpoint.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/json.h"

namespace nerrin {
namespace {

constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;
constexpr std::string_view kSuffix = ".safetensors";

// Builds the value byte by byte from the highest down, so neither alignment nor the host's byte
// order matters: bytes 10 27 followed by six zeros give 0x2710. The caller must have 8 readable
// bytes.
std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

std::vector<std::string> safetensors_names(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) fail("nerrin: cannot open model directory " + dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    // The strict size comparison rejects a file named just ".safetensors". The name is copied
    // because the next readdir may overwrite the entry.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) names.emplace_back(name);
  }
  ::closedir(handle);
  if (names.empty()) fail("nerrin: no .safetensors files in " + dir);
  // readdir gives no useful order; sorting makes the order of files, and which error comes first,
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Shape and byte size of one header entry. Negative dimensions and element
// counts that overflow 64 bits would let a wrapped size pass the size check.
std::uint64_t checked_byte_size(const std::vector<std::int64_t>& shape, DType dtype, const std::string& name) {
  // Starting from the element size makes the overflow check cover bytes, not just elements. An
  // empty shape is a scalar, so F32 with no dimensions gives 4.
  std::uint64_t total = dtype_size(dtype);
  for (std::int64_t d : shape) {
    if (d < 0) fail("nerrin: safetensors: negative dimension for " + name);
    if (__builtin_mul_overflow(total, static_cast<std::uint64_t>(d), &total)) {
      fail("nerrin: safetensors: shape too large for " + name);
    }
  }
  return total;
}

TensorView read_entry(const std::string& name, const Json& entry, const std::uint8_t* region,
                      std::uint64_t region_bytes) {
  TensorView view;
  view.name = name;
  const std::string& dtype_text = entry.at("dtype").as_string();
  std::optional<DType> dtype = dtype_from_name(dtype_text);
  if (!dtype) fail("nerrin: safetensors: unsupported dtype " + dtype_text);
  view.dtype = *dtype;
  for (const Json& d : entry.at("shape").as_array()) view.shape.push_back(d.as_int());
  const auto& offsets = entry.at("data_offsets").as_array();
  if (offsets.size() != 2) fail("nerrin: safetensors: bad offsets for " + name);
  // A negative offset becomes a huge unsigned number, so the range check below refuses it as well.
  auto begin = static_cast<std::uint64_t>(offsets[0].as_int());
  auto end = static_cast<std::uint64_t>(offsets[1].as_int());
  // Testing the order first keeps end - begin from wrapping; together the two tests place the
  // whole range inside the region.
  if (end < begin || end > region_bytes) fail("nerrin: safetensors: offsets out of range for " + name);
  view.bytes = end - begin;
  if (view.bytes != checked_byte_size(view.shape, view.dtype, name)) {
    fail("nerrin: safetensors: size mismatch for " + name);
  }
  view.data = region + begin;
  return view;
}

}  // namespace

Checkpoint Checkpoint::open_directory(const std::string& dir) {
  Checkpoint checkpoint;
  for (const std::string& name : safetensors_names(dir)) checkpoint.add_file(dir + "/" + name);
  return checkpoint;
}

std::map<std::string, TensorView> Checkpoint::read_tensors(const std::uint8_t* data, std::uint64_t length,
                                                          const std::string& label) {
  if (length < 8) fail("nerrin: safetensors: file too small: " + label);
  std::uint64_t header_bytes = read_u64_le(data);
  // The length is at least 8 here, so the subtraction cannot wrap, whereas adding 8 to an
  // unchecked header length could.
  if (header_bytes > kMaxHeaderBytes || length - 8 < header_bytes) {
    fail("nerrin: safetensors: invalid header length in " + label);
  }
  Json header = Json::parse(std::string_view(reinterpret_cast<const char*>(data) + 8, header_bytes));
  const auto& entries = header.as_object();
  const std::uint8_t* region = data + 8 + header_bytes;
  std::uint64_t region_bytes = length - 8 - header_bytes;
  std::map<std::string, TensorView> views;
  for (const auto& [name, entry] : entries) {
    if (name == "__metadata__") continue;
    views.emplace(name, read_entry(name, entry, region, region_bytes));
  }
  return views;
}

void Checkpoint::add_file(const std::string& path) {
  auto file = std::make_shared<MappedFile>(path);
  // Views are collected first so a failing file leaves the checkpoint as it was.
  std::map<std::string, TensorView> added = read_tensors(file->data, file->length, path);
  for (const auto& [name, view] : added) {
    if (tensors.count(name) != 0) fail("nerrin: safetensors: duplicate tensor " + name);
  }
  // merge would silently leave duplicate names behind in added, which is why the loop above
  // refuses them first.
  tensors.merge(added);
  files.push_back(std::move(file));
}

// The pointer stays valid while later files are added, since std::map does not move its nodes.
const TensorView* Checkpoint::find(const std::string& name) const {
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

const TensorView& Checkpoint::get(const std::string& name) const {
  const TensorView* view = find(name);
  if (view == nullptr) fail("nerrin: checkpoint: missing tensor " + name);
  return *view;
}

std::uint64_t Checkpoint::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [name, view] : tensors) total += view.bytes;
  return total;
}

}  // namespace nerrin
