/*
 * Reduces a manifest payload to the model ids this build may serve, one set per family, and keeps
 * the latest result behind a mutex. apply() reads the retired ids first, then runs each row of the
 * family table through familyIDs(), which finds the compiled repository and revision for an id and
 * leaves the checks on the manifest entry to verifiedIDs(). Speech ids then pass a further digest
 * check. The finished contents replace the old ones in one step, so the getters see either the
 * previous payload's result or the new one, not a mixture.
 */
#include "app/Models/served_catalog_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "app/Execution/background_removal_contract.h"
#include "app/Execution/flux_image_generation_contract.h"
#include "app/Execution/kokoro_model_pins.h"
#include "app/Execution/whisper_contract.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using json::Json;
using Family = ServedCatalogStore::Family;
using IdSet = ServedCatalogStore::IdSet;

// Both views borrow their text, so whatever a pin is built from must outlive it.
struct Pin {
  std::string_view repo;
  std::string_view revision;
};
using PinTable = std::map<std::string_view, Pin, std::less<>>;

// Snapshot pins of the families outside the model catalogue. The revisions
// (and the speech digest) are placeholders until a release pins its models.
const PinTable kImagePins = {{"sd-turbo", {"stabilityai/sd-turbo", "c52634a1e9498ffcf9e226efabc3b43823a1e0e0"}}};
const PinTable kWhisperPins = {{kWhisperModelID, {kWhisperRepo, kWhisperRevision}}};
const PinTable kVideoPins = {
    {"wan2.2-ti2v-5b", {"Wan-AI/Wan2.2-TI2V-5B-Diffusers", "597e961110b8a962bd7c13e027b5577353010d1b"}}};
const PinTable kImageGenPins = {{kFlux2ModelID, {kFlux2ModelRepo, kFlux2PinnedRevision}}};
const PinTable kBgRemovePins = {{kBgRemoveModelID, {kBgRemoveRepo, kBgRemoveRevision}}};
// The speech runner's and worker's own pin, digest included.
const PinTable& speechPins() {
  // Built on the first call, so it does not depend on the order in which globals of different
  // source files are initialised.
  static const PinTable table = {{kokoroMLXPin().modelID, {kokoroMLXPin().repo, kokoroMLXPin().revision}}};
  return table;
}

// A row needs either pins or a kind. familyIDs() looks at pins first and otherwise dereferences
// kind without a test, so a row with neither must not be added.
struct FamilySpec {
  Family family;
  std::string_view workloadID;
  std::string_view framework;
  std::optional<MLXModelKind> kind;  // catalogue families
  const PinTable* pins = nullptr;    // pinned families
};

// The rows need not follow the enum's order (mlxWhisper stands before mlxVideo here), because
// users go by the family field. Each family needs exactly one row: a second one would overwrite
// the first one's set in apply(), and a row left out would be zero-filled and pass for mlxLLM, the
// enum's first value.
const std::array<FamilySpec, ServedCatalogStore::kFamilyCount>& families() {
  static const std::array<FamilySpec, ServedCatalogStore::kFamilyCount> table = {{
      {Family::mlxLLM, "mlx_llm", "MLXLLM", MLXModelKind::llm},
      {Family::mlxFinetune, "mlx_finetune", "MLXLLM", MLXModelKind::llm},
      {Family::mlxVLM, "mlx_vlm", "MLXVLM", MLXModelKind::vlm},
      {Family::mlxEmbed, "llama_embed", "MLXEmbedding", MLXModelKind::embedding},
      {Family::mlxRerank, "mlx_rerank", "MLXRerank", MLXModelKind::rerank},
      {Family::mlxSpeech, "kokoro_tts", "KokoroMLX", std::nullopt, &speechPins()},
      {Family::coreMLVision, "coreml_vision", "MLXVLM", MLXModelKind::vlm},
      {Family::mlxImage, "mlx_image", "StableDiffusion", std::nullopt, &kImagePins},
      {Family::sdMLXImage, "sd_mlx", "StableDiffusion", std::nullopt, &kImagePins},
      {Family::mlxWhisper, "whisper_ane", kWhisperFramework, std::nullopt, &kWhisperPins},
      {Family::mlxVideo, "mlx_video", "WanVideo", std::nullopt, &kVideoPins},
      {Family::mlxImageGen, "mlx_image_gen", "Flux2Image", std::nullopt, &kImageGenPins},
      {Family::mlxBgRemove, "mlx_bgremove", "BiRefNet", std::nullopt, &kBgRemovePins},
      {Family::mlxWhisperSubtitle, "whisper_subtitle", kWhisperFramework, std::nullopt, &kWhisperPins},
  }};
  return table;
}

// Answers null both for a missing key and for a value that is not an object, so callers can chain
// lookups without testing types first. The pointer refers into the payload and lasts only as long
// as that does.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Takes a pointer so that the result of stringMember() can be passed straight in; an absent digest
// fails like a malformed one. Upper-case hex is refused.
bool isLowerHex64(const std::string* text) {
  return text != nullptr && text->size() == 64 &&
         std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An array whose elements are all strings, else nothing.
std::optional<std::vector<std::string>> stringArray(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    // One element of another type discards the whole list. An empty array still gives an empty
    // vector, which isAuthorized() treats differently from no list.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The integer part of a JSON number as a 64-bit integer; booleans are not numbers.
std::optional<std::int64_t> integerPart(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // A larger value would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Truncation goes toward zero: 1.5 becomes 1, while 0.5 becomes 0, which validSnapshotFile()
  // then refuses as a size.
  const double d = std::trunc(value->get<double>());
  // The bounds lie just inside the 64-bit range (about 9.22e18), since casting a double outside
  // that range is undefined behaviour.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool validSnapshotFile(const Json& file) {
  const std::string* path = stringMember(file, "path");
  // The path must be relative. The search refuses ".." anywhere, so a name such as "a..b" fails as
  // well.
  if (path == nullptr || path->empty() || path->front() == '/' || path->find("..") != std::string::npos) return false;
  // Bytes bound characters from above; count characters only when that matters.
  if (path->size() > 512 && (!unicode::isValidUtf8(*path) || unicode::graphemeCount(*path) > 512)) return false;
  if (!isLowerHex64(stringMember(file, "sha256"))) return false;
  const std::optional<std::int64_t> size = integerPart(member(file, "size_bytes"));
  return size && *size > 0;
}

// The repository, revision and framework must equal the compiled values, but tree_sha256 is tested
// here for its form alone; filterSpeechDigest() compares the value for speech. An empty file list
// or a single bad file refuses the whole snapshot.
bool acceptableSnapshot(const Json& entry, std::string_view framework, std::string_view repo,
                        std::string_view revision) {
  const Json* supply = member(entry, "supply");
  if (supply == nullptr || !supply->is_object()) return false;
  const std::string* kind = stringMember(*supply, "kind");
  const std::string* fw = stringMember(*supply, "framework");
  const std::string* r = stringMember(*supply, "repo");
  const std::string* rev = stringMember(*supply, "revision");
  if (kind == nullptr || *kind != "snapshot" || fw == nullptr || *fw != framework || r == nullptr || *r != repo ||
      rev == nullptr || *rev != revision || !isLowerHex64(stringMember(*supply, "tree_sha256"))) {
    return false;
  }
  const Json* files = member(*supply, "files");
  if (files == nullptr || !files->is_array() || files->empty()) return false;
  return std::all_of(files->begin(), files->end(),
                     [](const Json& file) { return file.is_object() && validSnapshotFile(file); });
}

// Without a usable list, the entry's own workload must be the one asked for. A well-formed list
// takes over, and must hold 1 to 8 distinct plausible ids including the entry's own. An entry of
// workload "mlx_vlm" listing "mlx_vlm" and "mlx_llm" thus counts for both; if it listed only
// "mlx_llm" it would count for neither.
bool isAuthorized(const Json& entry, std::string_view workloadID) {
  const std::string* own = stringMember(entry, "workload_id");
  if (own == nullptr) return false;
  const std::optional<std::vector<std::string>> list = stringArray(member(entry, "authorized_workload_ids"));
  if (!list) return *own == workloadID;
  if (list->empty() || list->size() > 8) return false;
  // Sorting a copy brings repeated ids side by side for adjacent_find and is what the binary
  // searches below require.
  std::vector<std::string> sorted = *list;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  if (!std::binary_search(sorted.begin(), sorted.end(), *own)) return false;
  if (!std::all_of(sorted.begin(), sorted.end(), [](const std::string& id) { return ServedCatalogStore::isPlausibleID(id); })) {
    return false;
  }
  return std::binary_search(sorted.begin(), sorted.end(), workloadID);
}

// The ids of "models" that pass every test for one family; `expected`
// answers the repository and revision an id must carry, or nothing.
template <class Expected>
IdSet verifiedIDs(const Json* models, const IdSet& retired, const FamilySpec& spec, Expected expected) {
  IdSet out;
  // A workload this build does not offer ends here with an empty set, whatever the manifest says
  // about it.
  if (!GeneratedOfferingPolicy::offeredWorkloadIDs().contains(spec.workloadID)) return out;
  if (models == nullptr || !models->is_array()) return out;
  for (const Json& entry : *models) {
    const std::string* id = stringMember(entry, "id");
    // Only accepted ids are remembered, so an id whose first entry fails can still pass through a
    // later one.
    if (id == nullptr || out.contains(*id)) continue;
    if (!GeneratedOfferingPolicy::offeredModelIDs().contains(*id)) continue;
    const std::optional<Pin> pin = expected(*id);
    if (!pin || !isAuthorized(entry, spec.workloadID) || retired.contains(*id)) continue;
    if (acceptableSnapshot(entry, spec.framework, pin->repo, pin->revision)) out.insert(*id);
  }
  return out;
}

// The offered catalogue rows by id.
const std::unordered_map<std::string_view, const MLXCatalogEntry*>& offeredCatalogue() {
  // Built once and kept. Keys and pointers refer to the catalogue's own rows, which must therefore
  // stay in place; of two rows with the same id, emplace keeps the first.
  static const auto index = [] {
    std::unordered_map<std::string_view, const MLXCatalogEntry*> out;
    for (const MLXCatalogEntry& e : MLXModelCatalog::entries()) {
      if (GeneratedOfferingPolicy::offeredModelIDs().contains(e.id)) out.emplace(e.id, &e);
    }
    return out;
  }();
  return index;
}

IdSet familyIDs(const Json* models, const IdSet& retired, const FamilySpec& spec) {
  if (spec.pins != nullptr) {
    return verifiedIDs(models, retired, spec, [&](const std::string& id) -> std::optional<Pin> {
      const auto it = spec.pins->find(id);
      return it == spec.pins->end() ? std::nullopt : std::optional<Pin>(it->second);
    });
  }
  const auto& catalogue = offeredCatalogue();
  return verifiedIDs(models, retired, spec, [&](const std::string& id) -> std::optional<Pin> {
    const auto it = catalogue.find(id);
    // The kind keeps a model out of families it was not built for: "glm-ocr", a vlm row, has no
    // pin for "mlx_llm" even if an entry authorises that workload.
    if (it == catalogue.end() || it->second->kind != *spec.kind) return std::nullopt;
    return Pin{it->second->repo, it->second->revision};
  });
}

// Keeps the speech ids whose first entry carries the expected tree digest;
// any element of "models" that is not an object empties the family.
void filterSpeechDigest(const Json* models, IdSet& speech) {
  if (speech.empty()) return;
  if (models == nullptr || !models->is_array() ||
      !std::all_of(models->begin(), models->end(), [](const Json& e) { return e.is_object(); })) {
    speech.clear();
    return;
  }
  // The first entry with the id settles it, unlike in verifiedIDs(): if that one has a wrong
  // digest, a correct entry further on does not rescue the id.
  std::erase_if(speech, [models](const std::string& id) {
    for (const Json& entry : *models) {
      const std::string* entryID = stringMember(entry, "id");
      if (entryID == nullptr || *entryID != id) continue;
      const Json* supply = member(entry, "supply");
      const std::string* digest = supply != nullptr ? stringMember(*supply, "tree_sha256") : nullptr;
      return digest == nullptr || *digest != kokoroMLXPin().treeSHA256;
    }
    return true;
  });
}

}  // namespace

ServedCatalogStore& ServedCatalogStore::shared() {
  static ServedCatalogStore store;
  return store;
}

// Works on bytes, so the bytes of a non-ASCII character match none of the ranges and the id is
// refused. For ids that pass, bytes and characters are the same count.
bool ServedCatalogStore::isPlausibleID(std::string_view id) noexcept {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string_view ServedCatalogStore::workloadID(Family family) noexcept {
  for (const FamilySpec& spec : families()) {
    if (spec.family == family) return spec.workloadID;
  }
  return {};
}

std::string_view ServedCatalogStore::expectedSpeechTreeSHA256() noexcept { return kokoroMLXPin().treeSHA256; }

// The "mlx_catalog" rows only produce messages for the caller; what gets verified depends on
// "models" and the retired ids. Everything is gathered in a local Contents first, so readers are
// not held up while the payload is examined.
ServedCatalogStore::Update ServedCatalogStore::apply(const Json& payload) {
  Update update;
  Contents next;

  const Json* rows = member(payload, "mlx_catalog");
  // A single element that is not an object drops the whole list, and no message is reported for
  // any row.
  if (rows != nullptr && rows->is_array() &&
      std::all_of(rows->begin(), rows->end(), [](const Json& row) { return row.is_object(); })) {
    const auto& catalogue = offeredCatalogue();
    std::unordered_set<std::string> accepted;
    for (const Json& row : *rows) {
      const std::string* id = stringMember(row, "id");
      if (id == nullptr) {
        update.rejectedRows.push_back("<no id>: malformed row");
      } else if (!isPlausibleID(*id)) {
        update.rejectedRows.push_back(*id + ": implausible id");
      } else if (catalogue.contains(*id)) {
        // insert() reports false for an id already accepted, so the second "qwen3-4b" is a
        // duplicate. Refused ids are not remembered, and repeating one yields its own message
        // again.
        if (!accepted.insert(*id).second) update.rejectedRows.push_back(*id + ": duplicate");
      } else {
        update.rejectedRows.push_back(*id + ": not in this build's compiled offered-model allowlist");
      }
    }
  }

  if (const auto retired = stringArray(member(payload, "retired_model_ids"))) {
    for (const std::string& id : *retired) {
      // Implausible retired ids are dropped without a message; rejectedRows speaks of catalogue
      // rows alone.
      if (isPlausibleID(id)) next.retired.insert(id);
    }
  }
  if (const std::string* epoch = stringMember(payload, "catalog_epoch")) next.epoch = *epoch;

  const Json* models = member(payload, "models");
  for (const FamilySpec& spec : families()) {
    // The retired set has to be complete by now, because it is subtracted while the families are
    // verified.
    IdSet ids = familyIDs(models, next.retired, spec);
    if (spec.family == Family::mlxSpeech) filterSpeechDigest(models, ids);
    // Indexed by the enum value and not by the row's position, as the two orders differ.
    next.verified[static_cast<std::size_t>(spec.family)] = std::move(ids);
  }

  // These copies must come before the move into contents_ empties next.
  update.retired = next.retired;
  update.epoch = next.epoch;
  // Comparing and replacing under one lock makes changed relate to exactly the contents being
  // replaced. When two calls overlap, the one that takes the lock last decides what remains.
  std::lock_guard lock(mutex_);
  update.changed = !(next == contents_);
  contents_ = std::move(next);
  return update;
}

ServedCatalogStore::IdSet ServedCatalogStore::retired() const {
  std::lock_guard lock(mutex_);
  return contents_.retired;
}

ServedCatalogStore::IdSet ServedCatalogStore::verified(Family family) const {
  std::lock_guard lock(mutex_);
  // The enum value is the array index, so kFamilyCount has to grow along with Family.
  return contents_.verified[static_cast<std::size_t>(family)];
}

std::string ServedCatalogStore::epoch() const {
  std::lock_guard lock(mutex_);
  return contents_.epoch;
}

}  // namespace tolvane
