/*
 * Pins down the first-run rules by value, without opening a window. Most checks are tables of
 * input and expected output, run through one loop that prints the failing row's name or input. The
 * welcome moment is checked as computed start times and as bounds on randomly drawn dots, so
 * nothing here waits on a clock. The last test keeps state between calls: it uses small defaults
 * files in a temporary folder to follow what one start writes and what the next start then reads.
 */
#include "app/ui/first_run_model.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/defaults/defaults.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace first_run_model_test {

TEST(Onboarding, FinishFollowsTheStepTheSwitchesAndTheOffering) {
  struct Case {
    const char* name;
    Onboarding::Choices choices;
    Onboarding::Finish expected;
  };
  // Rows are filled by position. Choices reads slide, notifications, speech, language, then the
  // two offers; Finish reads notifications, speech, prompt flag, language download. Reordering
  // fields in either struct would silently change what these rows mean, since nearly all of them
  // are Booleans.
  const Case cases[] = {
      // Skip before the last step asks for nothing, but the speech flag is still set when offered.
      {"skip on step 1", {0, true, true, true, true, true}, {false, false, true, false}},
      {"skip on step 3", {2, true, true, true, true, true}, {false, false, true, false}},
      // The last step honours the switches, whichever button ended it.
      {"get started, all on", {3, true, true, true, true, true}, {true, true, true, true}},
      {"get started, all off", {3, false, false, false, true, true}, {false, false, true, false}},
      {"notifications only", {3, true, false, false, true, true}, {true, false, true, false}},
      // Without the workloads their switches mean nothing and the flag stays untouched.
      {"nothing offered", {3, true, true, true, false, false}, {true, false, false, false}},
      {"translation only", {3, true, true, true, false, true}, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    const auto got = Onboarding::finish(c.choices);
    EXPECT_EQ(got.requestNotifications, c.expected.requestNotifications) << c.name;
    EXPECT_EQ(got.requestSpeech, c.expected.requestSpeech) << c.name;
    EXPECT_EQ(got.markSpeechPromptShown, c.expected.markSpeechPromptShown) << c.name;
    EXPECT_EQ(got.wantsLanguageDownload, c.expected.wantsLanguageDownload) << c.name;
  }
  EXPECT_EQ(Onboarding::counter(0), "1 / 4");
  EXPECT_EQ(Onboarding::counter(3), "4 / 4");
  // The payout step carries its en dash and em dash.
  EXPECT_NE(std::string(Onboarding::kSteps[2].body).find("80\xE2\x80\x93" "100%"), std::string::npos);
  // The space after \x94 ends the hex escape. In the check above, a digit follows the dash, so the
  // literal has to be split there or "100" would be read as part of the escape.
  EXPECT_NE(std::string(Onboarding::kSteps[2].body).find("agreement \xE2\x80\x94 standard"), std::string::npos);
}

TEST(VerifyEmail, CodeKeepsUnicodeNumbersInOrderUpToSix) {
  struct Case {
    const char* typed;
    const char* kept;
  };
  const Case cases[] = {
      {"abc", ""},
      {"123 456", "123456"},
      {"123-456", "123456"},
      {"12345678", "123456"},
      {"12a3", "123"},
      // Arabic-Indic digits have numeric values too; they count as one each.
      {"\xD9\xA1\xD9\xA2\xD9\xA3", "\xD9\xA1\xD9\xA2\xD9\xA3"},
      // Invalid UTF-8 bytes are dropped, not copied.
      {"1\xFF" "2", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyEmail::filterCode(c.typed), c.kept) << c.typed;
  // Three two-byte digits and three ASCII ones make nine bytes but six code points, so a length
  // counted in bytes would fail here.
  EXPECT_EQ(VerifyEmail::codeLength("\xD9\xA1\xD9\xA2\xD9\xA3" "123"), 6u);
  EXPECT_EQ(VerifyEmail::explainer(std::string("a@b.c")),
            "We sent a 6-digit code to a@b.c. Enter it below to confirm it's you.");
  // Without an address the sentence falls back to "your email" instead of leaving a gap.
  EXPECT_EQ(VerifyEmail::explainer(std::nullopt), "We sent a 6-digit code to your email. Enter it below to confirm it's you.");
}

TEST(WelcomeMoment, BeatsStartOnTheirScheduleAndDotsStayInTheirBox) {
  using WelcomeMoment::Change;
  using std::chrono::milliseconds;
  // A start is the sum of the earlier beats' waits; animation lengths do not count. The canvas
  // fades for 350 ms but waits 300, so revealTop begins 50 ms before that fade is over.
  EXPECT_EQ(WelcomeMoment::startOf(Change::canvas), milliseconds(0));
  EXPECT_EQ(WelcomeMoment::startOf(Change::revealTop), milliseconds(300));
  EXPECT_EQ(WelcomeMoment::startOf(Change::revealLeft), milliseconds(600));
  EXPECT_EQ(WelcomeMoment::startOf(Change::revealRight), milliseconds(900));
  EXPECT_EQ(WelcomeMoment::startOf(Change::revealCore), milliseconds(1200));
  EXPECT_EQ(WelcomeMoment::startOf(Change::wordmark), milliseconds(1400));
  EXPECT_EQ(WelcomeMoment::startOf(Change::greeting), milliseconds(1800));
  EXPECT_EQ(WelcomeMoment::startOf(Change::particles), milliseconds(2000));
  // The eight waits before it: 4 x 300 + 200 + 400 + 200 + 1400 = 3400.
  EXPECT_EQ(WelcomeMoment::startOf(Change::finish), milliseconds(3400));
  EXPECT_EQ(WelcomeMoment::startOf(Change::finish) + WelcomeMoment::kFinishDelay, milliseconds(3760));

  // The fixed seed makes a failure repeatable. One generator runs through all 50 showings, so each
  // call to seed continues the random sequence instead of restarting it.
  std::mt19937 random(7);
  std::set<double> xs;
  for (int showing = 0; showing < 50; ++showing) {
    const auto dots = WelcomeMoment::seed(random);
    ASSERT_EQ(dots.size(), 12u);
    for (std::size_t i = 0; i < dots.size(); ++i) {
      EXPECT_GE(dots[i].xOffset, -140);
      EXPECT_LE(dots[i].xOffset, 140);
      // The box is not centred: dots may sit 170 above the centre but only 90 below it, where the
      // text is drawn.
      EXPECT_GE(dots[i].yOffset, -170);
      EXPECT_LE(dots[i].yOffset, 90);
      EXPECT_GE(dots[i].radius, 1.4);
      EXPECT_LE(dots[i].radius, 2.6);
      EXPECT_GE(dots[i].peakAlpha, 0.45);
      EXPECT_LE(dots[i].peakAlpha, 0.85);
      // Colours go round by position, so twelve dots give three of each. The painter uses this
      // index on a four-entry array without a range check.
      EXPECT_EQ(dots[i].paletteIndex, static_cast<int>(i % 4));
      xs.insert(dots[i].xOffset);
    }
  }
  // 50 showings of 12 dots give 600 draws. The limit leaves room for chance repeats, while a
  // generator restarted at each showing would yield at most 12 different values.
  EXPECT_GT(xs.size(), 500u) << "every showing draws new dots";
}

TEST(HardwareRequirement, NeedsAvx2OnX86OrArm64AndEightGigabytes) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const std::string avx2 = "processor\t: 0\nflags\t\t: fpu sse4_2 avx avx2 fma\n\nprocessor\t: 1\n";
  // "avx2x" contains the wanted text but is another word, so a plain substring search would
  // wrongly accept this processor.
  const std::string noAvx2 = "processor\t: 0\nflags\t\t: fpu sse4_2 avx avx2x\n";
  struct Case {
    const char* name;
    HardwareRequirement::Host host;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"x86 with AVX2, 8 GB", {"x86_64", avx2, 8 * GiB}, {}},
      {"arm64 without flags", {"aarch64", "", 16 * GiB}, {}},
      {"x86 without AVX2", {"x86_64", noAvx2, 16 * GiB}, {"The processor has no AVX2 instructions."}},
      {"x86 without cpuinfo", {"x86_64", "", 16 * GiB}, {"The processor has no AVX2 instructions."}},
      {"just under 8 GB", {"aarch64", "", 8 * GiB - 1}, {"The computer has less than 8 GB of memory."}},
      {"32-bit ARM, 4 GB",
       {"armv7l", "", 4 * GiB},
       {"The processor is not 64-bit x86 or 64-bit ARM (armv7l).", "The computer has less than 8 GB of memory."}},
  };
  for (const auto& c : cases) {
    const auto verdict = HardwareRequirement::evaluate(c.host, "Some CPU");
    EXPECT_EQ(verdict.problems, c.problems) << c.name;
    // The verdict must be positive exactly when its problem list is empty; one without the other
    // fails.
    EXPECT_EQ(verdict.supported, c.problems.empty()) << c.name;
  }
  EXPECT_EQ(HardwareRequirement::evaluate({"x86_64", avx2, 16 * GiB}, "Ryzen").description,
            "Ryzen \xC2\xB7 x86_64 \xC2\xB7 16 GB memory");
  // An enrolled machine keeps the app; the coordinator decides from there.
  const auto failing = HardwareRequirement::evaluate({"armv7l", "", 4 * GiB}, "");
  // The same failing verdict is tried both ways, so the second argument alone opens the gate.
  EXPECT_FALSE(HardwareRequirement::gateOpen(failing, false));
  EXPECT_TRUE(HardwareRequirement::gateOpen(failing, true));
}

TEST(HardwareRequirement, AnInstallBelowItIsGrandfatheredOnlyAtItsFirstStartWithASession) {
  tolvane::testing::TempDir dir("hardware-requirement");
  const auto below = HardwareRequirement::evaluate({"armv7l", "", 4ull << 30}, "");
  const auto supported = HardwareRequirement::evaluate({"aarch64", "", 8ull << 30}, "");
  // Two separate flags: one records that the decision was taken, the other that the machine was
  // let in. A fresh install ends with the first set and the second clear.
  const auto seeded = [](defaults::Defaults& d) { return d.boolValue(HardwareRequirement::kGrandfatherSeededKey); };
  const auto enrolled = [](defaults::Defaults& d) { return d.boolValue(HardwareRequirement::kHasEnrolledKey); };

  // A supported machine: nothing is written, whatever is stored.
  defaults::Defaults fine(dir / "fine.json");
  // The callback stands for "is there a session". It answers yes here to show that a session alone
  // writes nothing when the machine meets the requirement.
  HardwareRequirement::seedGrandfatherForExistingInstall(supported, fine, [] { return true; });
  EXPECT_FALSE(seeded(fine));
  EXPECT_FALSE(enrolled(fine));

  // Signed in at the first start: kept.
  defaults::Defaults kept(dir / "kept.json");
  HardwareRequirement::seedGrandfatherForExistingInstall(below, kept, [] { return true; });
  EXPECT_TRUE(seeded(kept));
  EXPECT_TRUE(enrolled(kept));

  // A fresh install: the page, at this start and the next, even after a sign-in.
  defaults::Defaults fresh(dir / "fresh.json");
  HardwareRequirement::seedGrandfatherForExistingInstall(below, fresh, [] { return false; });
  EXPECT_TRUE(seeded(fresh));
  EXPECT_FALSE(enrolled(fresh));
  // Same store, now with a session. The flag written by the call before makes this one leave the
  // decision as it was.
  HardwareRequirement::seedGrandfatherForExistingInstall(below, fresh, [] { return true; });
  EXPECT_FALSE(enrolled(fresh));
  EXPECT_FALSE(HardwareRequirement::gateOpen(below, enrolled(fresh)));
}

}  // namespace first_run_model_test
}  // namespace tolvane
