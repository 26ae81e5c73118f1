// The toolkit-free rules of the first run: the onboarding steps and how they
// end, the verification code's filter, the welcome moment's timeline and
// dots, and the hardware requirement that decides between the app and the
// blocking page. The windows draw what these answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/hardware_requirement.h"
#include "app/ui/provider_agreement_center.h"

namespace tolvane {

// What the first-run views read of the published state (ShellSnapshot::firstRun).
struct FirstRunData {
  ProviderAgreementState agreement;
  bool hasSession = false;
  std::string email;
  bool emailVerified = false;
};

namespace Onboarding {

struct Step {
  std::string_view title;
  std::string_view body;
};
inline constexpr std::array<Step, 4> kSteps = {{
    {"Welcome to Tolvane.",
     "Your computer can help power AI tasks when it's on power and within the limits you choose."},
    {"You're always in control.",
     "Balanced mode backs off when your computer is busy or warm. You can also pause it yourself anytime from the "
     "tray."},
    {"Weekly payouts via Stripe Connect.",
     "You receive 80\xE2\x80\x93" "100% of the customer price on jobs you complete, depending on your provider agreement "
     "\xE2\x80\x94 standard is 80% (a flat 20% platform take), and grant recipients get the rate in their acceptance "
     "email. Earnings accrue per completed paid job and pay out once a week. Stripe deposits to your bank on its "
     "standard schedule."},
    {"You're set.", "We'll let you know when your computer runs work. Everything else lives in the Dashboard."},
}};

inline constexpr std::string_view kSpeechWorkload = "speech_transcribe";
inline constexpr std::string_view kTranslateWorkload = "apple_translate";

struct Switch {
  std::string_view title;
  std::string_view caption;
};
inline constexpr Switch kNotifySwitch{"Notify me about important things",
                                      "Only offline, paused, and payout alerts. No spam."};
inline constexpr Switch kSpeechSwitch{"Allow speech-to-text jobs",
                                      "Fully on-device transcription. Audio never leaves your computer."};
inline constexpr Switch kLanguageSwitch{"Pre-download translation languages",
                                        "So translation jobs complete right away instead of waiting on a download first."};

// "2 / 4" for the second step.
std::string counter(int slide);

// The owner's choices when onboarding ends ("Get started" or "Skip").
struct Choices {
  int slide = 0;
  bool allowNotifications = true;
  bool allowSpeechRecognition = true;
  bool allowLanguageDownload = true;
  bool offersSpeech = false;
  bool offersTranslation = false;
};
// What ending does, in order: the permission requests, the speech flag, the
// Boolean handed to the window.
struct Finish {
  bool requestNotifications = false;
  bool requestSpeech = false;
  bool markSpeechPromptShown = false;
  bool wantsLanguageDownload = false;
};
// Whether the step is the last one is decided by `slide` alone.
Finish finish(const Choices& choices);

}  // namespace Onboarding

namespace VerifyEmail {
inline constexpr std::size_t kCodeLength = 6;
inline constexpr std::string_view kResent = "New code sent. Check your inbox.";
// The characters of `typed` (UTF-8) that have a numeric value in Unicode, in
// order, cut to the first six.
std::string filterCode(std::string_view typed);
// Code points, not bytes: a code of other scripts' digits counts six too.
std::size_t codeLength(std::string_view code);
// "We sent a 6-digit code to <address>. Enter it below to confirm it's you."
std::string explainer(const std::optional<std::string>& email);
// How often the open page asks whether the address was verified elsewhere
// (the link in the e-mail, another computer).
inline constexpr std::chrono::seconds kVerifiedCheckInterval{10};
}  // namespace VerifyEmail

namespace WelcomeMoment {
using Millis = std::chrono::milliseconds;
// The sequence: what changes, its animation's length, and the wait after it.
enum class Change { canvas, revealTop, revealLeft, revealRight, revealCore, wordmark, greeting, particles, finish };
struct Beat {
  Change change;
  Millis animation;
  Millis waitAfter;
};
inline constexpr std::array<Beat, 9> kSequence = {{
    {Change::canvas, Millis(350), Millis(300)},
    {Change::revealTop, Millis(280), Millis(300)},
    {Change::revealLeft, Millis(280), Millis(300)},
    {Change::revealRight, Millis(280), Millis(300)},
    {Change::revealCore, Millis(280), Millis(200)},
    {Change::wordmark, Millis(280), Millis(400)},
    {Change::greeting, Millis(280), Millis(200)},
    {Change::particles, Millis(300), Millis(1400)},
    {Change::finish, Millis(0), Millis(0)},
}};
inline constexpr Millis kFadeOut{350};
inline constexpr Millis kFinishDelay{360};
inline constexpr std::string_view kGreeting = "Welcome. Your computer is ready to help.";
// Set once the moment ended or was skipped; it never plays again.
inline constexpr std::string_view kSeenKey = "hasSeenWelcomeMoment";
// When each beat starts, counted from the start of the sequence.
Millis startOf(Change change);

struct Particle {
  double xOffset = 0;  // from the centre, positive to the right
  double yOffset = 0;  // positive downwards
  double radius = 0;
  int paletteIndex = 0;  // blue, silver 1, blue at 85 %, silver 2
  double peakAlpha = 0;
};
inline constexpr std::size_t kParticles = 12;
std::vector<Particle> seed(std::mt19937& random);
}  // namespace WelcomeMoment


}  // namespace tolvane
