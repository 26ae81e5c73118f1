/*
 * Turns one speech request into a WAV file on disk and a response that describes it. execute
 * drives the stages in a fixed order: request check, snapshot verification, private copy,
 * comparison with the pin, links, speaker, synthesis piece by piece, then a read-back of the
 * finished file. The model store, speech package, clock and directories are reached through
 * dependency functions, which system() binds to the real ones. A Release object undoes the links
 * and the private copy on success and failure alike, whereas the output file is deleted on failure
 * and handed over on success.
 */
#include "compute-service/SpeechSynthesis/neural_tts_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/Security/verified_model_store.h"
#include "compute-service/SpeechSynthesis/speech_pcm.h"
#include "packages/voxmere/local_speech.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using NeuralError = XPCNeuralTTSContractError;

// Resolves symbolic links in the part of the path that exists and tolerates a missing tail, so a
// link whose target is gone can still be compared. When resolution fails, the path is only tidied
// lexically.
fs::path standardised(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return (error ? path : resolved).lexically_normal();
}

// The speech package's synthesizer for one voice pack of the neural build.
class PackageSpeaker final : public NeuralSpeaker {
 public:
  PackageSpeaker(const fs::path& folder, const fs::path& voiceFile) : speech_(folder, options(voiceFile)) {}
  std::vector<float> speak(std::string_view text, float speed, const exec::CancelToken* cancel) override {
    return speech_.synthesize(text, speed, cancel);
  }

 private:
  // Static because it runs while speech_ is being initialised, before the speaker has any usable
  // member.
  static voxmere::LocalSpeech::Options options(const fs::path& voiceFile) {
    voxmere::LocalSpeech::Options o;
    o.rawVoiceFile = voiceFile;
    return o;
  }
  voxmere::LocalSpeech speech_;
};

// The links and copies of one call, released on every way out.
struct Release {
  // execute fills these as it goes and an empty path is skipped, so leaving halfway releases only
  // what was recorded. privateCopy also serves as the target that cacheLink must still have to be
  // removed.
  fs::path cacheLink, aliasDirectory, privateCopy;
  ~Release() {
    // The cache entry has one fixed name shared by successive calls. If it points to another copy
    // by now, it stays.
    if (!cacheLink.empty()) SystemNeuralTTSWorker::removeAliasIfOwned(cacheLink, privateCopy);
    std::error_code ignored;
    // remove_all deletes the link inside the directory without following it; the copy itself goes
    // in the next step.
    if (!aliasDirectory.empty()) fs::remove_all(aliasDirectory, ignored);
    if (!privateCopy.empty()) fs::remove_all(privateCopy, ignored);
  }
};

// Lowest byte first: the bytes 80 BB 00 00 give 0xBB80 = 48,000. count may be at most 4, the width
// of the result.
std::uint32_t readLittleEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

// The lambdas hold the shared clock by value, so it lives as long as the dependencies do. Wall
// time goes to the manifest verification, monotonic time to measuring, where a clock adjustment
// must not show.
NeuralTTSWorkerDependencies NeuralTTSWorkerDependencies::system(std::shared_ptr<exec::Clock> clock) {
  NeuralTTSWorkerDependencies d;
  d.verify = [clock](const std::string& manifest) {
    return VerifiedModelStore::verifiedSnapshotDescriptor(crypto::asBytes(manifest), kokoroANEPin().modelID,
                                                          kokoroANEPin().workloadID, std::nullopt, clock->wallNow());
  };
  d.materialize = [](const ModelSnapshotDescriptor& descriptor) {
    return VerifiedModelStore::materializeVerifiedDescriptor(descriptor);
  };
  d.load = [](const fs::path& folder, const fs::path& voiceFile) -> std::unique_ptr<NeuralSpeaker> {
    return std::make_unique<PackageSpeaker>(folder, voiceFile);
  };
  d.monotonicNow = [clock] { return clock->monotonicNow(); };
  d.scratchDirectory = [] { return ComputeServicePrivateScratch::directory(); };
  // The package keeps no cache of its own on Linux: its cache entry lives in
  // the service's private scratch, gone with the process.
  d.packageCache = [] {
    const fs::path cache = ComputeServicePrivateScratch::directory() / "voxmere-tts-cache";
    fs::create_directories(cache);
    return cache;
  };
  return d;
}

// Takes a window of maxBytes from the front, looks backwards in it for the best cut, and repeats
// with the rest. "One two. Three four. Five." with 12 bytes has the window "One two. Thr", is cut
// at 8, and goes on with " Three four. Five.". The space left at the front is trimmed when the
// next piece is added.
std::vector<std::string> SystemNeuralTTSWorker::pieces(std::string_view text, std::size_t maxBytes) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view piece) {
    const std::string trimmed = contracts::trimmed(piece);
    if (!trimmed.empty()) out.push_back(trimmed);
  };
  while (!text.empty()) {
    if (text.size() <= maxBytes) {
      add(text);
      break;
    }
    const std::string_view window = text.substr(0, maxBytes);
    // npos means no cut found yet; each weaker rule below runs only while that holds.
    std::size_t cut = std::string_view::npos;
    // text[i] exists: the text is longer than the window.
    for (std::size_t i = window.size(); i > 1; --i) {
      const char c = text[i - 1];
      if ((c == '.' || c == '!' || c == '?' || c == ';' || c == '\n') && (text[i] == ' ' || text[i] == '\n')) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos) {
      // A space at index 0 is refused because cutting there would remove nothing and the loop
      // would not advance.
      const std::size_t space = window.find_last_of(" \n\t");
      if (space != std::string_view::npos && space > 0) cut = space;
    }
    if (cut == std::string_view::npos) {
      // No space: cut before a UTF-8 lead byte.
      cut = window.size();
      while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    add(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// Accepts three states at the link path: nothing there, a link already leading to the target, or a
// stale link into a private snapshot copy. The comparison uses resolved paths, so different
// spellings of one directory count as equal.
void SystemNeuralTTSWorker::establishServiceAlias(const fs::path& link, const fs::path& target,
                                                  const fs::path& scratchRoot) {
  fs::create_directories(link.parent_path());
  ::chmod(link.parent_path().c_str(), 0700);
  std::error_code error;
  // symlink_status looks at the link itself; following it would report a dangling link as absent,
  // and creating the new link would then fail. The error code can be ignored since a missing path
  // shows up in the status.
  const fs::file_status status = fs::symlink_status(link, error);
  if (fs::is_symlink(status)) {
    const fs::path destination = fs::read_symlink(link);
    // A relative link target counts from the directory of the link, not from the working
    // directory.
    const fs::path resolved =
        standardised(destination.is_absolute() ? destination : link.parent_path() / destination);
    if (resolved == standardised(target)) return;
    // The prefix ends within a file name, so it matches every "tv-xpc-model-..." entry of the
    // scratch root. The root is standardised too, since resolved has its links already followed.
    const std::string ownPrefix = (standardised(scratchRoot) / "tv-xpc-model-").string();
    if (!resolved.string().starts_with(ownPrefix)) contracts::raise(NeuralError::invalidManifest);
    fs::remove(link);
  } else if (fs::exists(status)) {
    contracts::raise(NeuralError::invalidManifest);
  }
  fs::create_directory_symlink(target, link);
}

// Runs inside a destructor, possibly during unwinding, where an escaping exception would end the
// process; hence the catch-all around calls that can still throw.
void SystemNeuralTTSWorker::removeAliasIfOwned(const fs::path& link, const fs::path& target) noexcept {
  try {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(link, error))) return;
    const fs::path destination = fs::read_symlink(link, error);
    if (error) return;
    const fs::path resolved = standardised(destination.is_absolute() ? destination : link.parent_path() / destination);
    if (resolved == standardised(target)) fs::remove(link, error);
  } catch (...) {
  }
}

// Walks the RIFF chunks until "data" and divides its declared size by the byte rate: 48,000 bytes
// at 48,000 bytes per second are 1 s. The samples are not read or counted.
double SystemNeuralTTSWorker::audioDurationSeconds(const fs::path& file) noexcept {
  try {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), 12) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
      return 0;
    // Stays 0 until a "fmt " chunk is seen, so a "data" chunk that comes first yields 0.
    std::uint32_t byteRate = 0;
    for (;;) {
      unsigned char chunk[8];
      if (!in.read(reinterpret_cast<char*>(chunk), 8)) return 0;
      const std::uint32_t size = readLittleEndian(chunk + 4, 4);
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        if (size < 16) return 0;
        unsigned char format[16];
        if (!in.read(reinterpret_cast<char*>(format), 16)) return 0;
        if (readLittleEndian(format, 2) != 1) return 0;  // PCM only
        byteRate = readLittleEndian(format + 8, 4);
        // Skips the format extension plus the pad byte that RIFF puts after odd-sized chunks. A
        // size of 18 leaves 2 bytes to skip.
        in.seekg(size - 16 + (size & 1), std::ios::cur);
      } else if (std::memcmp(chunk, "data", 4) == 0) {
        if (byteRate == 0) return 0;
        const double seconds = static_cast<double>(size) / static_cast<double>(byteRate);
        return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
      } else {
        in.seekg(size + (size & 1), std::ios::cur);
      }
    }
  } catch (...) {
    return 0;
  }
}

SystemNeuralTTSWorker::Result SystemNeuralTTSWorker::execute(const XPCNeuralTTSRequest& request,
                                                             const NeuralTTSWorkerDependencies& deps,
                                                             const exec::CancelToken* cancel) {
  // Comes first so that a bad request costs no verification and no copy.
  request.validate();
  const ModelSnapshotDescriptor descriptor = deps.verify(request.signedManifestJSON);
  const fs::path privateCopy = deps.materialize(descriptor);
  const std::string voiceFile = "ANE/" + request.voiceID + ".bin";
  const bool listed = std::any_of(descriptor.files.begin(), descriptor.files.end(),
                                  [&](const ModelSnapshotDescriptor::File& f) { return f.path == voiceFile; });
  // A mismatch leaves the private copy where it is, as the store made it.
  if (descriptor.framework != deps.pin.framework || descriptor.repo != deps.pin.repo ||
      descriptor.revision != deps.pin.revision || descriptor.files.empty() || !listed)
    contracts::raise(NeuralError::invalidManifest);

  const fs::path scratch = deps.scratchDirectory();
  const fs::path cacheLink = deps.packageCache() / "Models" / "kokoro";
  // Declared before the speaker, so it is destroyed after it: the model folder stays reachable for
  // as long as the speaker exists.
  Release release;
  release.privateCopy = privateCopy;
  release.aliasDirectory = scratch / (std::string(kAliasPrefix) + Uuid::random().uppercase());
  // mkdir fails on an existing name, unlike create_directories, and sets the owner-only mode at
  // creation.
  if (::mkdir(release.aliasDirectory.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "speech alias directory");
  const fs::path alias = release.aliasDirectory / kAliasName;
  establishServiceAlias(alias, privateCopy, scratch);
  establishServiceAlias(cacheLink, privateCopy, scratch);
  release.cacheLink = cacheLink;

  std::unique_ptr<NeuralSpeaker> speaker = deps.load(alias, alias / voiceFile);
  const fs::path output = scratch / (std::string(kOutputPrefix) + Uuid::random().uppercase() + ".wav");
  try {
    // Taken after loading, so the reported duration covers synthesis and writing but not
    // verification or model start-up.
    const exec::MonotonicTime start = deps.monotonicNow();
    // O_EXCL and O_NOFOLLOW make the open fail when anything, even a link, already has this name.
    posix::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) contracts::raise(NeuralError::outputTooLarge);
    // The header is written last, once the sample count is known.
    posix::writeAll(fd.get(), crypto::asBytes(SpeechPCM::header(0)));
    std::uint64_t samples = 0;
    // Two bytes per sample after the header. With 512 MiB and a 44-byte header that is 268,435,434
    // samples, about 3.1 hours at 24 kHz.
    constexpr std::uint64_t kMaxSamples = (XPCNeuralTTSResponse::kMaxOutputBytes - SpeechPCM::kHeaderBytes) / 2;
    for (const std::string& piece : pieces(request.text, kMaxPieceBytes)) {
      const std::vector<float> audio = speaker->speak(piece, static_cast<float>(request.speed), cancel);
      samples += audio.size();
      // Checked before the piece is written, so the file never grows past the limit.
      if (samples > kMaxSamples) contracts::raise(NeuralError::outputTooLarge);
      posix::writeAll(fd.get(), crypto::asBytes(SpeechPCM::pcm(audio)));
    }
    // A speaker may finish its last piece without noticing the cancellation; this catches it
    // before the file is completed.
    if (cancel != nullptr) cancel->checkCancellation();
    if (samples == 0) contracts::raise(NeuralError::outputTooLarge);
    const std::string header = SpeechPCM::header(static_cast<std::size_t>(samples));
    // pwrite at offset 0 replaces the placeholder, which has the same length, and leaves the
    // samples behind it untouched.
    if (::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      throw std::system_error(errno, std::generic_category(), "speech output");
    // Closed explicitly because a late write error can surface here, and a destructor could not
    // report it.
    if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), "speech output");

    const double seconds = audioDurationSeconds(output);
    if (!(seconds > 0)) contracts::raise(NeuralError::malformedResponse);
    speaker.reset();  // the manager's clean-up
    XPCNeuralTTSResponse response;
    response.taskID = request.taskID;
    response.voiceID = request.voiceID;
    response.outputBytes = static_cast<std::int64_t>(SpeechPCM::kHeaderBytes + 2 * samples);
    response.outputSeconds = seconds;
    // Counts what a reader sees as characters, not bytes: "e" with a combining accent is 3 bytes
    // but counts as one.
    response.characters = static_cast<std::int64_t>(unicode::graphemeCount(request.text));
    response.durationSeconds = std::chrono::duration<double>(deps.monotonicNow() - start).count();
    // A validation failure here concerns the response, so it is turned into malformedResponse
    // whatever its own kind was.
    try {
      response.validate();
    } catch (const std::exception&) {
      contracts::raise(NeuralError::malformedResponse);
    }
    return {response, output};
  } catch (...) {
    speaker.reset();
    std::error_code ignored;
    // The non-throwing form keeps a failed removal from replacing the error being rethrown.
    fs::remove(output, ignored);
    throw;
  }
}

}  // namespace tolvane
