// Translation on Apertium, run as the chain of programs its installed mode
// file names, without a shell: the mode file (as apertium-wblank-mode renders
// it, the form the `apertium` command runs) is parsed into fixed argument
// vectors, each program is looked up in the system's program folders only,
// and the text goes through apertium-destxt, the chain and apertium-retxt, as
// `apertium <mode>` does for plain text. The children inherit the service's
// sandbox (no network), get a minimal environment, die with the service and
// are killed at the deadline, on cancellation or when they write more than
// the output bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec/clock.h"
#include "platform/language/apertium_pairs.h"

namespace tolvane::language {

// A mode that cannot be run safely or a chain that failed; the message says
// which step and why (it never contains the text). Internal: the worker logs
// it and answers unavailableLanguagePack (platform/error/error_domains.h).
class ApertiumError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ApertiumTranslator {
 public:
  static constexpr std::size_t kMaxStages = 32;
  static constexpr std::size_t kMaxModeBytes = 65'536;

  // The chain of `pair`'s mode file under `modes`. Each run of it ends by
  // `deadline` on `clock`, which must outlive the translator. Throws
  // ApertiumError.
  static ApertiumTranslator load(const ApertiumPair& pair, const std::filesystem::path& modes, exec::Duration deadline,
                                 const exec::Clock& clock);

  // Parses one rendered mode ("prog 'arg' $1 | prog ..."): single-quoted and
  // bare words, "$1" as the generator's "-g", "$2" as nothing; any other shell
  // syntax, a program that is not a bare name, or more than kMaxStages stages
  // throws ApertiumError. Programs are resolved to absolute paths.
  static std::vector<std::vector<std::string>> parseMode(std::string_view mode);

  // The translation of `text`, byte for byte what `apertium <mode>` writes
  // for it. Throws ApertiumError when a program fails or an output passes
  // `maxOutputBytes`, exec::CancellationError via `throwIfCancelled` (checked
  // while it waits).
  std::string translate(std::string_view text, std::size_t maxOutputBytes,
                        const std::function<void()>& throwIfCancelled) const;

  // The translations of `texts`, each as translate() gives it, through three
  // runs whatever their number, so the dictionaries load and the programs
  // start once: the deformatter over all texts joined by a marker it copies
  // as it is (each piece completed as the deformatter ends its input), the
  // chain in its null-flush mode over the formatted texts separated by NUL,
  // at which every stage ends its sentence state and flushes, and the
  // reformatter over all translations joined by the marker. A text the marker
  // cannot delimit (one holding it, NUL or ill-formed UTF-8) is formatted and
  // unformatted on its own. `maxOutputBytes` bounds each run's whole output.
  std::vector<std::string> translateAll(const std::vector<std::string>& texts, std::size_t maxOutputBytes,
                                        const std::function<void()>& throwIfCancelled) const;

  // What the deformatter writes for each of `texts` alone, from one run over
  // them all (the first of translateAll's three).
  std::vector<std::string> format(const std::vector<std::string>& texts, std::size_t maxOutputBytes,
                                  const std::function<void()>& throwIfCancelled) const;

  const std::vector<std::vector<std::string>>& stages() const { return stages_; }

 private:
  ApertiumTranslator(std::vector<std::vector<std::string>> stages, exec::Duration deadline, const exec::Clock& clock)
      : stages_(std::move(stages)), deadline_(deadline), clock_(&clock) {}

  // A joined text's piece and what the run wrote after the last marker, to
  // what the stage writes for that text alone.
  using Completion = std::function<std::string(std::string_view piece, std::string_view end)>;
  // Runs `stage` once over the texts the marker can delimit, joined, and once
  // over each other text.
  std::vector<std::string> throughOnce(const std::vector<std::string>& stage, const std::vector<std::string>& in,
                                       const Completion& complete, std::size_t maxOutputBytes,
                                       const std::function<void()>& throwIfCancelled) const;

  std::vector<std::vector<std::string>> stages_;  // destxt, the mode's chain in null-flush mode, retxt
  exec::Duration deadline_;
  const exec::Clock* clock_;
};

// Runs `stages` as one pipeline fed `input`; the last stage's output. Each
// stage's program is an absolute path. The chain is stopped once `deadline`
// has passed on `clock` (looked at every 100 ms at least while it waits).
// Throws ApertiumError.
std::string runPipeline(const std::vector<std::vector<std::string>>& stages, std::string_view input,
                        std::size_t maxOutputBytes, exec::Duration deadline,
                        const std::function<void()>& throwIfCancelled, const exec::Clock& clock);

}  // namespace tolvane::language
