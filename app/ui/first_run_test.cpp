// A new account's first run, offscreen, over the real view model, the real
// provider agreement center and the local test coordinator: the welcome
// moment, sign-in, the onboarding steps, the agreement (put off, then
// accepted), the e-mail verification (the coordinator marks the address
// verified while the page is open) and the dashboard. Captures of each step
// go to the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app_view_model_test_support.h"
#include "app/ui/dashboard_page.h"
#include "app/ui/desktop_shell.h"
#include "app/ui/first_run_views.h"
#include "app/ui/main_window_view.h"
#include "app/ui/offscreen_test_support.h"
#include "app/ui/shell_test_support.h"
#include "app/ui/provider_agreement_center.h"
#include "app/ui/provider_agreement_views.h"
#include "app/ui/sign_in_view.h"
#include "app/ui/view_model_bridge.h"

namespace tolvane {
namespace first_run_test {

using namespace std::chrono_literals;
using testing::capture;
using ui::MainWindowView;

HardwareRequirement::Verdict supported() {
  return HardwareRequirement::evaluate({"x86_64", "flags\t: avx2\n", 16ull << 30}, "Test CPU");
}

class FirstRunTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The coordinator holds this computer back until the agreement is accepted.
    routes_.setEnrollmentState([this]() -> std::optional<std::string> {
      return accountRoutes_.agreementAccepted() ? "active" : "pending_agreement";
    });
  }
  void TearDown() override {
    ShellFixture::TearDown();
    agreement_.reset();
  }

  void start(std::function<HardwareRequirement::Verdict()> hardware = supported) {
    agreement_ = std::make_shared<ProviderAgreementCenter>(ProviderAgreementCenter::Environment{
        api_, notifications_, [this](const std::string& url) { opened_.push_back(url); }, bridge_->onChangeHook()});
    bridge_->bindAgreement(agreement_);
    auto env = environment();
    // As the app wires it: the view model reaches the shared center.
    env.refreshProviderAgreement = [center = agreement_](std::optional<std::string> token) -> boost::asio::awaitable<void> {
      if (token) co_await center->refresh(*token);
    };
    env.acceptProviderAgreement = [center = agreement_](std::optional<std::string> token) -> boost::asio::awaitable<void> {
      co_await center->accept(std::move(token));
    };
    startShell(env, [hardware = std::move(hardware)](DesktopAppHooks& hooks) { hooks.hardware = hardware; });
    shell_->mainWindow().resize(1040, 680);
    pump();
  }

  template <class T>
  T* sheet() {
    return dynamic_cast<T*>(view().currentSheet());
  }
  // What the provider engine does after each enrolment: hands its state to the center.
  std::optional<std::string> enrol() {
    std::optional<EnrollResponse> reply;
    boost::asio::co_spawn(
        io_,
        // The profile is made outside the coroutine: GCC 12 mishandles temporaries held across a suspension.
        [](std::shared_ptr<APIClient> api, std::string token, CapabilityProfile profile,
           std::optional<EnrollResponse>& out) -> boost::asio::awaitable<void> {
          out = co_await api->enroll(std::move(token), std::move(profile));
        }(api_, routes_.currentToken(), CapabilityProfile(), reply),
        boost::asio::detached);
    EXPECT_TRUE(pumpUntil([&] { return reply.has_value(); }));
    if (!reply) return std::nullopt;
    agreement_->noteEnrollmentState(reply->enrollmentState);
    pump();
    return reply->enrollmentState;
  }

  std::shared_ptr<ProviderAgreementCenter> agreement_;
};

TEST_F(FirstRunTest, ANewAccountWalksFromFirstStartToTheDashboard) {
  start();

  // First start, nobody signed in: the welcome moment plays over the sign-in view.
  ui::WelcomeMomentView* welcome = view().welcomeMoment();
  ASSERT_NE(welcome, nullptr);
  EXPECT_TRUE(welcome->isVisible());
  ASSERT_TRUE(pumpUntil([&] { return view().welcomeMoment() && view().welcomeMoment()->greetingOpacity() > 0.99; }));
  EXPECT_FALSE(view().welcomeMoment()->finished());
  capture("first-run", shell_->mainWindow(), "01-welcome-moment");
  ASSERT_TRUE(pumpUntil([&] { return view().welcomeMoment() == nullptr; }, 10s)) << "ends by itself";
  EXPECT_TRUE(defaults_.boolValue(WelcomeMoment::kSeenKey));
  EXPECT_TRUE(view().signInView()->emailField()->hasFocus()) << "typing goes to the sign-in form again";
  capture("first-run", shell_->mainWindow(), "02-sign-in");

  // Sign in through the form.
  engine_->next.status = ConnectionStatus::connected;
  view().signInView()->emailField()->setText(QStringLiteral("owner@example.com"));
  view().signInView()->passwordField()->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(view().signInView()->signInButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return view().signedIn(); }));

  // Onboarding: four steps, then "Get started" with the switches as they are.
  ASSERT_TRUE(pumpUntil([&] { return sheet<ui::OnboardingSheet>() != nullptr; }));
  auto* onboarding = sheet<ui::OnboardingSheet>();
  for (int step = 0; step < 4; ++step) {
    EXPECT_EQ(onboarding->counter()->text(), QString::number(step + 1) + QStringLiteral(" / 4"));
    EXPECT_EQ(onboarding->backButton()->isVisibleTo(onboarding), step > 0);
    EXPECT_EQ(onboarding->notifySwitch()->isVisibleTo(onboarding), step == 3);
    capture("first-run", *onboarding, "03-onboarding-step-" + std::to_string(step + 1));
    if (step < 3) QTest::mouseClick(onboarding->nextButton(), Qt::LeftButton);
  }
  EXPECT_EQ(onboarding->nextButton()->text(), QStringLiteral("Get started"));
  QTest::mouseClick(onboarding->nextButton(), Qt::LeftButton);
  pump();
  EXPECT_TRUE(defaults_.boolValue(MainWindowView::kOnboardingComplete));

  // The agreement: the update-policy loop's refresh raises the sheet once
  // onboarding is gone. The enrolment says this computer is held.
  EXPECT_EQ(enrol(), std::optional<std::string>("pending_agreement"));
  ASSERT_TRUE(pumpUntil([&] { return sheet<ui::ProviderAgreementSheet>() != nullptr; }));
  auto* review = sheet<ui::ProviderAgreementSheet>();
  EXPECT_EQ(review->title()->text(), QStringLiteral("Accept the Provider Agreement to start earning"));
  EXPECT_TRUE(review->heldNotice()->isVisibleTo(review));
  EXPECT_FALSE(review->acceptButton()->isEnabled()) << "not before the checkbox";
  capture("first-run", *review, "04-agreement-review");
  QTest::mouseClick(review->fullTextButton(), Qt::LeftButton);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tolvane.net/legal/provider-agreement"});

  // Declining ("Later") keeps the provider held: no acceptance reaches the
  // coordinator, which still answers the enrolment with "pending_agreement".
  QTest::mouseClick(review->laterButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return view().currentSheet() == nullptr && !agreement_->state().isSheetPresented; }));
  EXPECT_TRUE(view().agreementBar()->isVisibleTo(&view()));
  EXPECT_EQ(view().agreementBar()->message()->text(),
            QStringLiteral("This computer won't receive paid work until you accept the Provider Agreement."));
  EXPECT_EQ(enrol(), std::optional<std::string>("pending_agreement"));
  EXPECT_TRUE(agreement_->state().withholdsWork);
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 0u);
  EXPECT_FALSE(accountRoutes_.agreementAccepted());
  // Later refreshes do not raise it again in this run.
  model_->applicationDidBecomeActive();
  ASSERT_TRUE(pumpUntil([&] { return requestsTo("/v1/legal/documents") >= 2; }));
  pump();
  EXPECT_EQ(view().currentSheet(), nullptr);
  capture("first-run", shell_->mainWindow(), "05-agreement-put-off");

  // The bar's button brings it back, unticked; accepting records it.
  QTest::mouseClick(view().agreementBar()->reviewButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return sheet<ui::ProviderAgreementSheet>() != nullptr; }));
  review = sheet<ui::ProviderAgreementSheet>();
  EXPECT_FALSE(review->agreeBox()->isChecked());
  review->agreeBox()->setChecked(true);
  EXPECT_TRUE(review->acceptButton()->isEnabled());
  QTest::mouseClick(review->acceptButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return review->confirming(); }));
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 1u);
  EXPECT_FALSE(view().agreementBar()->isVisibleTo(&view()));
  capture("first-run", *review, "06-agreement-accepted");
  QTest::mouseClick(review->doneButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return view().currentSheet() == nullptr && !agreement_->state().isSheetPresented; }));
  EXPECT_EQ(enrol(), std::optional<std::string>("active")) << "the coordinator releases it";
  EXPECT_FALSE(agreement_->state().withholdsWork);

  // The e-mail verification page, from the dashboard's banner.
  auto* dashboard = dynamic_cast<ui::DashboardPage*>(view().pageWidget());
  ASSERT_NE(dashboard, nullptr);
  auto* enterCode = dashboard->findChild<QPushButton*>(QStringLiteral("enterCode"));
  ASSERT_NE(enterCode, nullptr);
  QTest::mouseClick(enterCode, Qt::LeftButton);
  pump();
  auto* verify = dynamic_cast<ui::VerifyEmailSheet*>(dashboard->verifySheet());
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->explainer()->text(),
            QStringLiteral("We sent a 6-digit code to owner@example.com. Enter it below to confirm it's you."));
  QTest::keyClicks(verify->codeField(), QStringLiteral("12ab-34"));
  EXPECT_EQ(verify->codeField()->text(), QStringLiteral("1234"));
  EXPECT_FALSE(verify->verifyButton()->isEnabled());
  capture("first-run", *verify, "07-verify-email");

  // Resend: disabled while in flight, then the confirmation.
  QTest::mouseClick(verify->resendButton(), Qt::LeftButton);
  EXPECT_FALSE(verify->resendButton()->isEnabled());
  QTest::mouseClick(verify->resendButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !verify->isResending(); }));
  EXPECT_EQ(requestsTo("/v1/auth/resend-verification"), 1u);
  EXPECT_TRUE(verify->resentBanner()->isVisibleTo(verify));
  EXPECT_EQ(verify->resentLabel()->text(), QStringLiteral("New code sent. Check your inbox."));

  // A wrong code: the error banner, the code stays; the resend banner goes.
  QTest::keyClicks(verify->codeField(), QStringLiteral("99"));
  EXPECT_TRUE(verify->verifyButton()->isEnabled());
  QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
  EXPECT_FALSE(verify->resentBanner()->isVisibleTo(verify));
  ASSERT_TRUE(pumpUntil([&] { return !verify->isSubmitting(); }));
  EXPECT_TRUE(verify->errorBanner()->isVisibleTo(verify));
  EXPECT_FALSE(verify->errorLabel()->text().isEmpty());
  EXPECT_EQ(verify->codeField()->text(), QStringLiteral("123499"));
  capture("first-run", *verify, "08-verify-email-wrong-code");

  // Mid-way the address is verified elsewhere (the e-mail's link): the open
  // page picks it up on its next check and closes; the banner goes.
  routes_.markEmailVerified();
  verify->verifiedCheck()->setInterval(50);
  QPointer<ui::VerifyEmailSheet> watched(verify);
  ASSERT_TRUE(pumpUntil([&] { return !watched || !watched->isVisible(); }));
  ASSERT_TRUE(pumpUntil([&] { return model_->state().session && model_->state().session->emailVerifiedAt; }));
  EXPECT_EQ(dashboard->verifySheet(), nullptr);
  auto* banner = dashboard->findChild<QWidget*>(QStringLiteral("verifyBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->isVisibleTo(dashboard));
  EXPECT_EQ(view().currentSheet(), nullptr);
  capture("first-run", shell_->mainWindow(), "09-dashboard");
}

TEST_F(FirstRunTest, TheCodeOnThePageVerifiesTheAddress) {
  defaults_.set(MainWindowView::kOnboardingComplete, defaults::Value(true));
  defaults_.set(WelcomeMoment::kSeenKey, defaults::Value(true));
  start();
  view().signInView()->emailField()->setText(QStringLiteral("owner@example.com"));
  view().signInView()->passwordField()->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(view().signInView()->signInButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return view().signedIn(); }));
  EXPECT_EQ(view().welcomeMoment(), nullptr);
  // The agreement sheet comes first; put it off.
  ASSERT_TRUE(pumpUntil([&] { return sheet<ui::ProviderAgreementSheet>() != nullptr; }));
  sheet<ui::ProviderAgreementSheet>()->finish();
  pump();

  auto* dashboard = dynamic_cast<ui::DashboardPage*>(view().pageWidget());
  ASSERT_NE(dashboard, nullptr);
  QTest::mouseClick(dashboard->findChild<QPushButton*>(QStringLiteral("enterCode")), Qt::LeftButton);
  pump();
  auto* verify = dynamic_cast<ui::VerifyEmailSheet*>(dashboard->verifySheet());
  ASSERT_NE(verify, nullptr);
  // Pasting eight digits keeps six; Escape-less "Later" is tested by closing later.
  verify->codeField()->setText(QStringLiteral("12345678"));
  EXPECT_EQ(verify->codeField()->text(), QStringLiteral("123456"));
  QTest::mouseClick(verify->verifyButton(), Qt::LeftButton);
  QPointer<ui::VerifyEmailSheet> watched(verify);
  ASSERT_TRUE(pumpUntil([&] { return !watched || !watched->isVisible(); }));
  ASSERT_TRUE(pumpUntil([&] { return model_->state().session && model_->state().session->emailVerifiedAt; }));
  EXPECT_EQ(requestsTo("/v1/auth/verify-email"), 1u);
}

TEST_F(FirstRunTest, AClickCutsTheWelcomeShortAndItEndsOnce) {
  start();
  ui::WelcomeMomentView* welcome = view().welcomeMoment();
  ASSERT_NE(welcome, nullptr);
  // The window's own moment: a key ends it at once, and it is remembered.
  QTest::keyClick(welcome, Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return view().welcomeMoment() == nullptr; }, 2s));
  EXPECT_TRUE(defaults_.boolValue(WelcomeMoment::kSeenKey));

  int finished = 0;
  // The same moment, watched: several clicks and a key end it once.
  ui::WelcomeMomentView watched(nullptr, [&] { ++finished; });
  watched.resize(400, 400);
  watched.show();
  watched.start();
  ASSERT_TRUE(pumpUntil([&] { return watched.canvasOpacity() > 0; }));
  QTest::mouseClick(&watched, Qt::LeftButton);
  QTest::mouseClick(&watched, Qt::LeftButton);
  QTest::keyClick(&watched, Qt::Key_A);
  EXPECT_TRUE(watched.finished());
  ASSERT_TRUE(pumpUntil([&] { return finished > 0; }, 2s));
  // The sequence goes on to its own end without a second call.
  const auto rest = std::chrono::steady_clock::now() + 4s;
  pumpUntil([&] { return std::chrono::steady_clock::now() > rest; }, 5s);
  EXPECT_EQ(finished, 1);
}

TEST_F(FirstRunTest, AMachineBelowTheRequirementGetsOnlyTheBlockingPage) {
  start([] { return HardwareRequirement::evaluate({"x86_64", "flags\t: sse4_2\n", 4ull << 30}, "Old CPU"); });
  EXPECT_TRUE(view().requirementPage()->isVisible());
  EXPECT_FALSE(view().signInView()->isVisible());
  EXPECT_EQ(view().welcomeMoment(), nullptr) << "no welcome below the requirement";
  const QString said = view().requirementPage()->accessibleName();
  EXPECT_TRUE(said.contains(QStringLiteral("The processor has no AVX2 instructions."))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("less than 8 GB"))) << said.toStdString();
  EXPECT_TRUE(view().requirementPage()->findChildren<QPushButton*>().isEmpty()) << "no controls";
  capture("first-run", shell_->mainWindow(), "10-hardware-requirement");

  // A machine that enrolled before keeps the app (and the coordinator's legacy notice).
  defaults_.set(HardwareRequirement::kHasEnrolledKey, defaults::Value(true));
  shell_->refresh();
  pump();
  EXPECT_FALSE(view().requirementPage()->isVisible());
  EXPECT_TRUE(view().signInView()->isVisible());
}

}  // namespace first_run_test
}  // namespace tolvane
