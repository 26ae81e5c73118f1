/*
 * Holds the decisions behind the first-run screens, without any widgets: what to request after
 * onboarding, how a typed code is filtered, the timing and particles of the welcome animation, and
 * whether a computer meets the hardware minimum. Nearly all of it works on values passed in. The
 * exceptions are evaluateThisMachine(), which collects facts about the host and hands them to
 * evaluate(), and the grandfather seeding, which writes settings based on a verdict.
 */
#include "app/ui/first_run_model.h"

#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "app/capability_prober.h"
#include "platform/defaults/defaults.h"

namespace tolvane {

namespace Onboarding {

// slide counts from zero, so slide 0 reads as step 1.
std::string counter(int slide) { return std::to_string(slide + 1) + " / " + std::to_string(kSteps.size()); }

// The permission requests and the download need the last slide, but markSpeechPromptShown does
// not: leaving on slide 0 with everything allowed requests nothing, yet still marks the speech
// prompt as shown if it was offered.
Finish finish(const Choices& c) {
  Finish out;
  const bool last = c.slide == static_cast<int>(kSteps.size()) - 1;
  out.requestNotifications = last && c.allowNotifications;
  out.requestSpeech = last && c.offersSpeech && c.allowSpeechRecognition;
  out.markSpeechPromptShown = c.offersSpeech;
  out.wantsLanguageDownload = c.offersTranslation && last && c.allowLanguageDownload;
  return out;
}

}  // namespace Onboarding

namespace VerifyEmail {

// Keeps characters with a Unicode numeric value, in their original bytes, and stops at kCodeLength
// of them: "12-3 4" becomes "1234". This is wider than 0 to 9, as digits of other scripts pass
// too.
std::string filterCode(std::string_view typed) {
  std::string out;
  std::size_t kept = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto length = static_cast<std::int32_t>(typed.size());
  std::int32_t i = 0;
  while (i < length && kept < kCodeLength) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the character, which is why start was saved, and makes c negative for
    // malformed bytes, which are then dropped.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_getNumericValue(c) == U_NO_NUMERIC_VALUE) continue;
    out.append(typed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++kept;
  }
  return out;
}

// Counts code points, not bytes, to match the way filterCode() counts. A two-byte digit counts as
// one, and so does a malformed sequence.
std::size_t codeLength(std::string_view code) {
  std::size_t n = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
  const auto length = static_cast<std::int32_t>(code.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++n;
  }
  return n;
}

std::string explainer(const std::optional<std::string>& email) {
  return "We sent a 6-digit code to " + (email ? *email : std::string("your email")) +
         ". Enter it below to confirm it's you.";
}

}  // namespace VerifyEmail

namespace WelcomeMoment {

// Adds up the waits of the beats before the change, not its own: after waits of 200 and 300 the
// third beat starts at 500. A change that is not in the sequence gets the total length.
Millis startOf(Change change) {
  Millis at{0};
  for (const Beat& beat : kSequence) {
    if (beat.change == change) return at;
    at += beat.waitAfter;
  }
  return at;
}

std::vector<Particle> seed(std::mt19937& random) {
  // Closed ranges, drawn in the order x, y, radius, alpha.
  const auto draw = [&random](double low, double high) {
    // The standard distribution leaves out its upper bound, so the bound is moved up to the next
    // double to let high itself be drawn.
    return std::uniform_real_distribution<double>(low, std::nextafter(high, high + 1))(random);
  };
  std::vector<Particle> out;
  out.reserve(kParticles);
  for (std::size_t i = 0; i < kParticles; ++i) {
    Particle p;
    p.xOffset = draw(-140, 140);
    p.yOffset = draw(-170, 90);
    p.radius = draw(1.4, 2.6);
    p.peakAlpha = draw(0.45, 0.85);
    // Cycles through 0 to 3 without drawing from the generator, so the palette is spread evenly.
    p.paletteIndex = static_cast<int>(i % 4);
    out.push_back(p);
  }
  return out;
}

}  // namespace WelcomeMoment

namespace HardwareRequirement {

namespace {

// The "flags" line of the first processor in /proc/cpuinfo, as words.
bool hasCpuFlag(std::string_view cpuinfo, std::string_view flag) {
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) {
      // Compares whole words, so a longer flag that merely begins with the wanted text does not
      // match.
      if (word == flag) return true;
    }
    return false;
  }
  return false;
}

// The shift rounds down to whole GiB; anything below one, zero included, reads as unknown.
std::string memoryText(std::uint64_t bytes) {
  const std::uint64_t gib = bytes >> 30;
  return gib > 0 ? std::to_string(gib) + " GB memory" : std::string("memory unknown");
}

}  // namespace

// Collects all the problems instead of stopping at the first. AVX2 is asked of x86 alone.
Verdict evaluate(const Host& host, const std::string& chipName) {
  Verdict verdict;
  const bool x86 = host.machine == "x86_64";
  const bool arm = host.machine == "aarch64" || host.machine == "arm64";
  if (!x86 && !arm) {
    verdict.problems.push_back("The processor is not 64-bit x86 or 64-bit ARM (" +
                               (host.machine.empty() ? std::string("unknown") : host.machine) + ").");
  } else if (x86 && !hasCpuFlag(host.cpuinfo, "avx2")) {
    verdict.problems.push_back("The processor has no AVX2 instructions.");
  }
  // Rounding down counts here: 15.9 GiB is taken as 15.
  if (static_cast<std::int64_t>(host.memoryBytes >> 30) < kMinimumMemoryGB) {
    verdict.problems.push_back("The computer has less than " + std::to_string(kMinimumMemoryGB) + " GB of memory.");
  }
  verdict.supported = verdict.problems.empty();
  verdict.description = (chipName.empty() ? std::string("Unknown") : chipName) + " \xC2\xB7 " +
                        (host.machine.empty() ? std::string("unknown") : host.machine) + " \xC2\xB7 " +
                        memoryText(host.memoryBytes);
  return verdict;
}

void seedGrandfatherForExistingInstall(const Verdict& verdict, defaults::Defaults& settings,
                                       const std::function<bool()>& hasStoredSession) {
  if (verdict.supported || settings.boolValue(kGrandfatherSeededKey)) return;
  // Set before the session check, so the check happens once: a session stored later does not set
  // the enrolled key through this path.
  settings.set(kGrandfatherSeededKey, defaults::Value(true));
  if (hasStoredSession && hasStoredSession()) settings.set(kHasEnrolledKey, defaults::Value(true));
}

Verdict evaluateThisMachine(std::shared_ptr<const exec::Clock> clock) {
  Host host;
  struct utsname name {};
  // If uname fails, machine stays empty, and evaluate() reports the processor as unknown and
  // unsupported. Likewise, missing cpuinfo text on x86 counts as having no AVX2.
  if (::uname(&name) == 0) host.machine = name.machine;
  const CapabilityProber::HostProbes probes = CapabilityProber::HostProbes::system(std::move(clock));
  if (auto text = probes.cpuinfo()) host.cpuinfo = std::move(*text);
  const CapabilityProber prober(probes);
  host.memoryBytes = prober.probeMemoryBytes();
  return evaluate(host, prober.readChipName());
}

}  // namespace HardwareRequirement

}  // namespace tolvane
