// Weights maps on LibTorch: safetensors files through the engine's one mapped
// reader, wrapped into tensors without copying; saving; strict module loading
// with affine dequantisation.
#include <ATen/ATen.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/array/array_module.h"
#include "engine/core/checkpoint.h"
#include "engine/core/error.h"
#include "platform/files/atomic_write.h"

namespace tolvane::array {
namespace {

// Joins the three names of one element type: ours, the stored one and LibTorch's. The scalar
// column is not unique, since uint32 and int32 both map to kInt, so a type can't be recovered from
// a tensor alone. That is why a weights entry keeps its ElementType beside its tensor.
struct TypeRow {
  ElementType type;
  nerrin::DType stored;
  at::ScalarType scalar;
};

// uint32 has no LibTorch type: its bits travel as int32.
constexpr TypeRow kTypeRows[] = {
    {ElementType::float32, nerrin::DType::F32, at::kFloat},   {ElementType::float16, nerrin::DType::F16, at::kHalf},
    {ElementType::bfloat16, nerrin::DType::BF16, at::kBFloat16}, {ElementType::float64, nerrin::DType::F64, at::kDouble},
    {ElementType::uint32, nerrin::DType::U32, at::kInt},      {ElementType::int32, nerrin::DType::I32, at::kInt},
    {ElementType::int64, nerrin::DType::I64, at::kLong},      {ElementType::uint8, nerrin::DType::U8, at::kByte},
    {ElementType::int8, nerrin::DType::I8, at::kChar},        {ElementType::boolean, nerrin::DType::BOOL, at::kBool},
};

const TypeRow& rowOf(ElementType type) {
  for (const TypeRow& row : kTypeRows)
    if (row.type == type) return row;
  throw std::invalid_argument("unknown element type");
}

// Unlike rowOf, a miss is an ordinary result here, because a file may hold a type without a row;
// loadArrayFile turns the null into a LoadError that names the key.
const TypeRow* rowOfStored(nerrin::DType stored) {
  for (const TypeRow& row : kTypeRows)
    if (row.stored == stored) return &row;
  return nullptr;
}

// float64 does not count here, so loadModule neither converts a float64 array to the compute type
// nor accepts one as scales or biases.
bool isFloatingType(ElementType type) {
  return type == ElementType::float32 || type == ElementType::float16 || type == ElementType::bfloat16;
}

// The size test must come first: size_t subtraction would wrap for a text shorter than the ending.
bool endsWith(const std::string& text, std::string_view ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string loadErrorMessage(LoadError::Kind kind, const std::string& subject, const std::string& detail) {
  if (kind == LoadError::Kind::missingComponent) return "model component has no weights: " + subject;
  return "cannot read weights file " + subject + (detail.empty() ? "" : ": " + detail);
}

std::string updateErrorMessage(ModuleUpdateError::Kind kind, const std::string& key) {
  switch (kind) {
    case ModuleUpdateError::Kind::missingKey: return "module parameter has no weights: " + key;
    case ModuleUpdateError::Kind::extraKey: return "weights name no module parameter: " + key;
    case ModuleUpdateError::Kind::shapeMismatch: return "weights shape differs from the module's: " + key;
    case ModuleUpdateError::Kind::invalidQuantization: return "quantized weights are malformed: " + key;
    case ModuleUpdateError::Kind::unsupportedElementType: return "weights element type does not fit: " + key;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return key;
}

// A view of one mapped tensor. Tensors whose bytes are not aligned to their
// element size are copied, since vectorised kernels may assume alignment.
at::Tensor mappedTensor(const nerrin::TensorView& view, const TypeRow& row,
                        const std::shared_ptr<nerrin::MappedFile>& file) {
  const auto options = at::TensorOptions().dtype(row.scalar);
  // An array without elements gets its own tensor, so no pointer into the mapping is kept for it.
  if (view.numel() == 0) return at::empty(view.shape, options);
  void* data = const_cast<std::uint8_t*>(view.data);  // never written: see Weights
  // With 4-byte floats, an address ending in 6 leaves remainder 2 and takes the copying path,
  // while one ending in 8 is wrapped in place.
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % elementBytes(row.type) == 0;
  if (!aligned) {
    at::Tensor copy = at::empty(view.shape, options);
    std::memcpy(copy.data_ptr(), view.data, view.bytes);
    return copy;
  }
  // from_blob does not own the bytes. The deleter frees nothing; it captures the shared_ptr, so
  // the mapping lives until the last tensor sharing this storage is gone, long after
  // loadArrayFile's checkpoint.
  return at::from_blob(data, view.shape, [file](void*) {}, options);
}

}  // namespace

std::size_t elementBytes(ElementType type) { return nerrin::dtype_size(rowOf(type).stored); }

at::ScalarType scalarType(ElementType type) { return rowOf(type).scalar; }

// The base class is initialised before the members, so the message is built from subject before
// subject_ moves it away. ModuleUpdateError relies on the same order for key.
LoadError::LoadError(Kind kind, std::string subject, const std::string& detail)
    : DomainError(kDomain, static_cast<int>(kind), loadErrorMessage(kind, subject, detail)),
      kind_(kind),
      subject_(std::move(subject)) {}

ModuleUpdateError::ModuleUpdateError(Kind kind, std::string key)
    : DomainError(kDomain, static_cast<int>(kind), updateErrorMessage(kind, key)), kind_(kind), key_(std::move(key)) {}

Weights::Weights() : impl_(std::make_unique<Impl>()) {}
// The destructor and moves are defined here because unique_ptr needs the complete Impl to destroy
// it, and the header only declares that type.
Weights::~Weights() = default;
Weights::Weights(Weights&&) noexcept = default;
Weights& Weights::operator=(Weights&&) noexcept = default;

std::size_t Weights::size() const { return impl_->arrays.size(); }

bool Weights::contains(const std::string& key) const { return impl_->arrays.count(key) != 0; }

std::vector<std::string> Weights::keys() const {
  std::vector<std::string> keys;
  keys.reserve(impl_->arrays.size());
  for (const auto& [key, entry] : impl_->arrays) keys.push_back(key);
  return keys;
}

// The type comes from the entry, not the tensor, which would report uint32 as int32. An unknown
// key makes at() throw std::out_of_range, in bytes and floats too.
Weights::Info Weights::info(const std::string& key) const {
  const Impl::Entry& entry = impl_->arrays.at(key);
  return {entry.type, entry.tensor.sizes().vec()};
}

std::vector<std::uint8_t> Weights::bytes(const std::string& key) const {
  // contiguous() returns the same tensor when it is already row-major and a packed copy otherwise;
  // holding it in a local keeps that copy alive while its bytes are read.
  const at::Tensor tensor = impl_->arrays.at(key).tensor.contiguous();
  const auto* begin = static_cast<const std::uint8_t*>(tensor.data_ptr());
  return std::vector<std::uint8_t>(begin, begin + tensor.nbytes());
}

std::vector<float> Weights::floats(const std::string& key) const {
  const Impl::Entry& entry = impl_->arrays.at(key);
  // This asks the tensor, not isFloatingType, so float64 arrays pass too and are narrowed to
  // float32.
  if (!entry.tensor.is_floating_point()) throw std::invalid_argument("array is not floating-point: " + key);
  const at::Tensor values = entry.tensor.to(at::kFloat).contiguous();
  const float* begin = values.data_ptr<float>();
  return std::vector<float>(begin, begin + values.numel());
}

void Weights::set(const std::string& key, ElementType type, std::vector<std::int64_t> shape,
                  std::span<const std::uint8_t> data) {
  at::Tensor tensor = at::empty(shape, at::TensorOptions().dtype(scalarType(type)));
  // The tensor is allocated first so that LibTorch works out the byte count: shape {2, 3} of
  // float32 needs exactly 24 bytes. A mismatch throws before the map is touched, so an array
  // already under the key survives.
  if (tensor.nbytes() != data.size()) throw std::invalid_argument("array bytes do not match the shape: " + key);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(tensor.data_ptr(), data.data(), data.size());
  impl_->arrays[key] = {std::move(tensor), type};
}

void Weights::set(const std::string& key, std::vector<std::int64_t> shape, std::span<const float> values) {
  set(key, ElementType::float32, std::move(shape),
      std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
}

Weights loadArrays(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  }
  // A directory is listed in no particular order, so without sorting, which file wins a duplicate
  // key could differ between machines.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  if (files.empty()) {
    const std::filesystem::path normal = folder.lexically_normal();
    // A path with a trailing slash has no filename: "x/text_encoder/" must go through its parent
    // path to yield "text_encoder".
    const std::string name = normal.has_filename() ? normal.filename().string() : normal.parent_path().filename().string();
    throw LoadError(LoadError::Kind::missingComponent, name, "");
  }
  Weights weights;
  for (const std::filesystem::path& file : files) {
    Weights one = loadArrayFile(file);
    // emplace leaves an existing key alone, which gives the earlier file precedence. The file's
    // own Weights may then be destroyed, because each mapped tensor holds its mapping itself.
    for (auto& [key, entry] : one.impl().arrays) weights.impl().arrays.emplace(key, std::move(entry));  // the file read first wins
  }
  return weights;
}

Weights loadArrayFile(const std::filesystem::path& file) {
  nerrin::Checkpoint checkpoint;
  try {
    // Only the reader's own error type is translated; other exceptions pass through unchanged.
    checkpoint.add_file(file.string());
  } catch (const nerrin::Error& error) {
    throw LoadError(LoadError::Kind::unreadableFile, file.filename().string(), error.what());
  }
  Weights weights;
  // Exactly one file was added, so the front mapping backs every view in this checkpoint.
  const std::shared_ptr<nerrin::MappedFile>& mapped = checkpoint.files.front();
  for (const auto& [key, view] : checkpoint.tensors) {
    const TypeRow* row = rowOfStored(view.dtype);
    // One array of an unsupported type rejects the whole file, even if no module would ask for
    // that key.
    if (row == nullptr) {
      throw LoadError(LoadError::Kind::unreadableFile, file.filename().string(),
                      std::string("unsupported element type ") + nerrin::dtype_name(view.dtype) + " of " + key);
    }
    weights.impl().arrays[key] = {mappedTensor(view, *row, mapped), row->type};
  }
  return weights;
}

void saveArrays(const std::filesystem::path& file, const Weights& weights) {
  std::vector<std::pair<std::string, const Weights::Impl::Entry*>> order;
  for (const auto& [key, entry] : weights.impl().arrays) order.emplace_back(key, &entry);
  // Element sizes are powers of two and each array fills a multiple of its own size, so going from
  // large to small keeps every offset aligned without gaps. For example, 24 bytes of float32, 20
  // of uint32 and 8 of float16 start at 0, 24 and 44. Being stable, the sort leaves arrays of
  // equal element size in map order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return elementBytes(a.second->type) > elementBytes(b.second->type);
  });
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const auto& [key, entry] : order) {
    const std::uint64_t bytes = entry->tensor.nbytes();
    // The dtype is taken from the entry's type, so uint32 bits held in an int32 tensor are written
    // as U32 again.
    header[key] = {{"dtype", nerrin::dtype_name(rowOf(entry->type).stored)},
                   {"shape", entry->tensor.sizes().vec()},
                   {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  // Trailing spaces are valid after JSON and bring the header to a multiple of 8: 61 characters
  // get 3 spaces, 64 get none. After the 8-byte length the data therefore starts at a multiple of
  // 8, which the alignment of the offsets builds on.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> bytes;
  bytes.reserve(8 + text.size() + offset);
  // The header length, padding included, goes out low byte first whatever the host's byte order:
  // 0x140 becomes 40 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i) & 0xff));
  bytes.insert(bytes.end(), text.begin(), text.end());
  // Must walk the same order as the header loop, because the offsets written there assume it.
  for (const auto& [key, entry] : order) {
    const at::Tensor tensor = entry->tensor.contiguous();
    const auto* data = static_cast<const std::uint8_t*>(tensor.data_ptr());
    bytes.insert(bytes.end(), data, data + tensor.nbytes());
  }
  files::writeFileAtomically(file, bytes, 0600);
}

// Derives the code width from the last dimensions alone, since nothing else records it; 0 means
// the shapes fit no supported width. 512 words hold 16384 bits and 64 scales cover 4096 inputs, so
// the width is 4.
int quantizedBits(std::int64_t wordsLastDimension, std::int64_t scalesLastDimension) {
  if (wordsLastDimension <= 0 || scalesLastDimension <= 0) return 0;
  std::int64_t packedBits = 0;
  std::int64_t inputs = 0;
  if (__builtin_mul_overflow(wordsLastDimension, std::int64_t{32}, &packedBits) ||
      __builtin_mul_overflow(scalesLastDimension, kQuantizationGroupSize, &inputs))
    return 0;
  const std::int64_t bits = packedBits / inputs;
  const bool known = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
  // The multiplication back catches a truncated division: 11 words for one scale are 352 bits over
  // 64 inputs, which divides to 5, but 5 * 64 is only 320.
  return known && bits * inputs == packedBits ? static_cast<int>(bits) : 0;
}

// Computes code * scale + bias for each input, with one scale and bias per group. Expects shapes
// that loadModule has already checked and a width from quantizedBits. Leading dimensions are
// flattened into rows for the work and restored at the end.
at::Tensor dequantizeAffine(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits) {
  const std::int64_t groups = scales.size(-1);
  const std::int64_t inputs = groups * kQuantizationGroupSize;
  // Codes are packed back to back within a row, lowest bits first. With 3 bits, input 10 starts at
  // bit 30, so word 0 and shift 30: two of its bits lie in word 0 and one in word 1.
  const at::Tensor bit = at::arange(inputs, at::kLong) * bits;
  const at::Tensor word = bit.div(32, "floor");
  const at::Tensor shift = bit.remainder(32);
  const at::Tensor rows = words.reshape({-1, words.size(-1)});
  const at::Tensor rowScales = scales.reshape({-1, groups, 1}).to(at::kFloat);
  const at::Tensor rowBiases = biases.reshape({-1, groups, 1}).to(at::kFloat);
  std::vector<std::int64_t> shape = words.sizes().vec();
  shape.back() = inputs;
  at::Tensor out = at::empty({rows.size(0), inputs}, at::kFloat);
  // Rows in slices, so the 64-bit temporaries stay small for large layers.
  const std::int64_t slice = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / std::max<std::int64_t>(inputs, 1));
  // A slice covers about a million inputs: rows of 64 inputs go 16384 at a time, so 16400 rows
  // take a second slice of 16.
  for (std::int64_t start = 0; start < rows.size(0); start += slice) {
    const std::int64_t n = std::min(slice, rows.size(0) - start);
    // Each code may straddle two words: read both as one 64-bit value.
    at::Tensor wide = rows.narrow(0, start, n).to(at::kLong).bitwise_and(static_cast<std::int64_t>(0xFFFFFFFF));
    // The extra zero column gives the last codes of a row a following word to read; without it,
    // word + 1 would index past the end.
    wide = at::cat({wide, at::zeros({n, 1}, at::kLong)}, 1);
    // The low word must be zero above bit 31, or the sign bits from widening int32 would overwrite
    // the next word's. The right shift may copy in a sign bit at the top, but the shift is at most
    // 31 and the width at most 8, so the mask removes it.
    const at::Tensor codes = wide.index_select(1, word)
                                 .bitwise_or(wide.index_select(1, word + 1).__lshift__(32))
                                 .__rshift__(shift)
                                 .bitwise_and(static_cast<std::int64_t>((1 << bits) - 1));
    const at::Tensor values = codes.to(at::kFloat).reshape({n, groups, kQuantizationGroupSize}) *
                                  rowScales.narrow(0, start, n) +
                              rowBiases.narrow(0, start, n);
    out.narrow(0, start, n).copy_(values.reshape({n, inputs}));
  }
  return out.reshape(shape);
}

// Works in phases: dequantise, convert, check every key, shape and kind, then assign. All throwing
// checks come before the first assignment, so refused weights leave the module as it was.
void loadModule(Module& module, Weights weights, at::ScalarType dtype) {
  auto& arrays = weights.impl().arrays;
  const auto invalid = [](const std::string& key) {
    return ModuleUpdateError(ModuleUpdateError::Kind::invalidQuantization, key);
  };

  // Quantized layers: P.scales with P.weight beside it. They become plain
  // weights of the compute type, so the module keeps float layers.
  std::map<std::string, at::Tensor> dequantized;
  for (const auto& [key, entry] : arrays) {
    if (!endsWith(key, ".scales")) continue;
    const std::string prefix = key.substr(0, key.size() - std::string_view(".scales").size());
    const auto weight = arrays.find(prefix + ".weight");
    // Scales without a weight beside them are treated as an ordinary array, which passes only if
    // the module has a parameter of that name.
    if (weight == arrays.end()) continue;
    const auto biases = arrays.find(prefix + ".biases");
    const at::Tensor& words = weight->second.tensor;
    const at::Tensor& scales = entry.tensor;
    // The order matters: the missing-biases test guards the dereferences after it, and the
    // dimension tests guard the slices. Scales and biases must match each other exactly, and the
    // words in all but the last dimension.
    if (biases == arrays.end() || weight->second.type != ElementType::uint32 || !isFloatingType(entry.type) ||
        !isFloatingType(biases->second.type) || words.dim() < 1 || scales.dim() != words.dim() ||
        biases->second.tensor.sizes() != scales.sizes() ||
        words.sizes().slice(0, words.dim() - 1) != scales.sizes().slice(0, scales.dim() - 1))
      throw invalid(prefix);
    const int bits = quantizedBits(words.size(-1), scales.size(-1));
    if (bits == 0) throw invalid(prefix);
    dequantized[prefix] = dequantizeAffine(words, scales, biases->second.tensor, bits).to(dtype);
  }

  std::map<std::string, at::Tensor> converted;
  for (const auto& [key, entry] : arrays) {
    // "proj.weight" and "proj.bias" both give "proj", so the suffix is tested as well: an ordinary
    // bias of a quantized layer must still go through the conversion below.
    const std::string prefix = key.substr(0, key.rfind('.'));
    if (dequantized.count(prefix) != 0 && (endsWith(key, ".weight") || endsWith(key, ".scales") || endsWith(key, ".biases"))) {
      if (endsWith(key, ".weight")) converted[key] = dequantized.at(prefix);
      continue;  // the group scales and biases are folded into the weight
    }
    const bool keepAsStored = endsWith(key, ".scales") || endsWith(key, ".biases") || !isFloatingType(entry.type) ||
                              entry.tensor.scalar_type() == dtype;
    // An array kept as stored shares its tensor, so a file already in the compute type reaches the
    // module without a copy.
    converted[key] = keepAsStored ? entry.tensor : entry.tensor.to(dtype);
  }

  std::set<std::string> expected;
  for (const auto& [path, slot] : module.parameters()) expected.insert(path);
  // Extra keys are looked for before missing ones, so a misspelled parameter is reported under the
  // name found in the weights.
  for (const auto& [key, tensor] : converted)
    if (expected.count(key) == 0) throw ModuleUpdateError(ModuleUpdateError::Kind::extraKey, key);
  for (const auto& [path, slot] : module.parameters()) {
    const auto found = converted.find(path);
    if (found == converted.end()) throw ModuleUpdateError(ModuleUpdateError::Kind::missingKey, path);
    if (found->second.sizes() != slot->sizes())
      throw ModuleUpdateError(ModuleUpdateError::Kind::shapeMismatch, path);
    if (found->second.is_floating_point() != slot->is_floating_point())
      throw ModuleUpdateError(ModuleUpdateError::Kind::unsupportedElementType, path);
  }
  // Rebinds each tensor handle and never writes through the old or the mapped storage. The mapping
  // stays alive through the tensors after the Weights argument is gone.
  for (const auto& [path, slot] : module.parameters()) *slot = converted.at(path);
}

// Registers the addresses of its own members, which loadModule later assigns through, so the layer
// must stay where it is after init. The zero tensors set the shape and floating-point kind that
// loaded weights are checked against.
void Linear::init(Module& module, const std::string& path, std::int64_t out, std::int64_t in, bool withBias) {
  weight = at::zeros({out, in});
  module.registerParameter(path + ".weight", &weight);
  // Without a bias the member stays undefined, which at::linear takes as no bias, and a "bias" key
  // in the weights counts as extra.
  if (!withBias) return;
  bias = at::zeros({out});
  module.registerParameter(path + ".bias", &bias);
}

at::Tensor Linear::operator()(const at::Tensor& x) const { return at::linear(x, weight, bias); }

// Ones and zeros make the scale and shift neutral until weights are loaded. As with Linear, the
// member addresses are registered, so the object must not move afterwards.
void LayerNorm::init(Module& module, const std::string& path, std::int64_t size, double epsilon) {
  weight = at::ones({size});
  bias = at::zeros({size});
  eps = epsilon;
  module.registerParameter(path + ".weight", &weight);
  module.registerParameter(path + ".bias", &bias);
}

// Normalises over the last dimension of x only, whose length must equal the size given to init.
at::Tensor LayerNorm::operator()(const at::Tensor& x) const {
  return at::layer_norm(x, {weight.size(0)}, weight, bias, eps);
}

}  // namespace tolvane::array
