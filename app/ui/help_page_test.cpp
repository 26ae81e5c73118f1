// The help page offscreen over the real view model: the health check from
// the published state, the system info card and its copy, the links through
// the app's opener, feedback and the tour through the main window.
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QRegularExpression>

#include "app/app_version.h"
#include "app/ui/help_page.h"
#include "app/ui/feedback_sheet.h"
#include "app/ui/page_test_support.h"
#include "app/ui/sheets.h"

namespace tolvane {
namespace help_page_test {

using ui::HelpPage;

// Works through the main window. A test calls start() with the help page first, and the helpers
// then reach the page's widgets through page().
class HelpPageTest : public testing::PagesFixture {
 protected:
  // Looks the page up again on each call and keeps no pointer, so the helpers follow whatever page
  // widget the window holds at that moment. The cast gives null when another page is showing, so
  // start() has to come first.
  HelpPage& page() {
    auto* shown = dynamic_cast<HelpPage*>(window_->pageWidget());
    EXPECT_NE(shown, nullptr);
    return *shown;
  }
  // Gives the rows as their accessible names. Children are found in the order they were added, so
  // comparing the whole list checks the order of the rows as well as their text.
  QStringList infoRows() {
    QStringList out;
    // Only direct children named "info-..." count as rows, which keeps the labels nested inside a
    // row out of the list.
    for (auto* row : page().systemInfoRows()->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^info-")),
                                                                     Qt::FindDirectChildrenOnly)) {
      out << row->accessibleName();
    }
    return out;
  }
  QString check() {
    page().healthButton()->click();
    // click() runs the handler at once, while the result waits for the event loop. The running
    // state can therefore be seen only here, before pump().
    EXPECT_TRUE(page().healthChecking());
    EXPECT_FALSE(page().healthButton()->isEnabled());
    EXPECT_EQ(page().healthButton()->accessibleDescription(), QStringLiteral("Running"));
    EXPECT_FALSE(page().healthResult()) << "the result box goes while checking";
    pump();
    EXPECT_FALSE(page().healthChecking());
    EXPECT_TRUE(page().healthButton()->isEnabled());
    EXPECT_EQ(page().healthButton()->text(), QStringLiteral("Check everything"));
    return page().healthResult().value_or(QStringLiteral("<none>"));
  }
};

TEST_F(HelpPageTest, HealthCheckAndSystemInfoFollowThePublishedState) {
  start(AppRouter::Page::help);
  EXPECT_EQ(window_->pageWidget()->objectName(), QStringLiteral("helpPage"));
  EXPECT_FALSE(page().healthResult()) << "no result until a check runs";
  const QString version = QString::fromUtf8(appVersion());
  const QString system = QString::fromStdString(HelpPage::systemVersion());

  // Signed in and connected, before probing and before telemetry.
  EXPECT_EQ(check(), QStringLiteral("You're signed in.\nConnected to the network.\nCapabilities not probed yet.\nNo live "
                                    "telemetry yet \u2014 try again in a few seconds."));
  // Without a probed capability there are no rows for the model and memory; the same list has five
  // entries once the probe has arrived.
  EXPECT_EQ(infoRows(), (QStringList{"App version: " + version, "System: " + system,
                                     "Signed in as: owner@example.com"}));
  page().copyInfoButton()->click();
  EXPECT_EQ(clipboardText(), QStringLiteral("Tolvane \u2014 support info\nApp version: %1\nSystem: %2\nEmail: "
                                            "owner@example.com\nStatus: connected")
                                 .arg(version, system));
  testing::capture("views", *window_, "help-page");

  // The engine probes the computer and streams telemetry; then the owner pauses.
  CapabilityProfile probed;
  probed.chip = "Apple M2 Pro";
  probed.memoryGB = 32;
  // Values placed in `next` reach the page through poll(). A default-constructed LiveTelemetry is
  // enough for the streaming line, since the result depends on its presence and not on its
  // figures.
  engine_->next.capability = probed;
  engine_->next.telemetry = LiveTelemetry{};
  poll();
  EXPECT_EQ(check(), QStringLiteral("You're signed in.\nConnected to the network.\nThis computer's capabilities are "
                                    "registered.\nLive telemetry is streaming."));
  pump();
  EXPECT_EQ(infoRows(), (QStringList{"App version: " + version, "System: " + system, "Computer model: Apple M2 Pro",
                                     "Memory: 32 GB", "Signed in as: owner@example.com"}));
  page().copyInfoButton()->click();
  // The copied text joins chip and memory on one line, where the card has a row for each. The
  // newlines at both ends show that it is a full line with others around it.
  EXPECT_TRUE(clipboardText().contains(QStringLiteral("\nChip: Apple M2 Pro \u00B7 32 GB\n")));
  // The whole scrolling column, the result box included.
  auto* column = page().findChild<QScrollArea*>();
  ASSERT_NE(column, nullptr);
  testing::capture("views", *column->widget(), "help-page-health-check");

  hooks_.togglePause();
  // The paused status is set on the engine by hand after the hook is called, and poll() then
  // publishes it.
  engine_->next.status = ConnectionStatus::paused;
  poll();
  EXPECT_TRUE(check().contains(QStringLiteral("\nNot connected (paused).\n")));
}

TEST_F(HelpPageTest, LinksFeedbackAndTheTourGoThroughTheApp) {
  start(AppRouter::Page::help);
  page().linkButton(QStringLiteral("Provider guide"))->click();
  page().linkButton(QStringLiteral("Privacy"))->click();
  // Comparing the whole list checks the order of the two addresses and that each click opened just
  // one.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://tolvane.net/providers", "https://tolvane.net/privacy"}));

  page().linkButton(QStringLiteral("Send feedback"))->click();
  pump();
  ASSERT_NE(window_->currentSheet(), nullptr) << "the main window brings up the feedback sheet";
  // This first sheet is only opened and closed. It has to be gone before the next click, so that
  // the sheet found later is a new one.
  window_->currentSheet()->finish();
  pump();
  EXPECT_EQ(window_->currentSheet(), nullptr);

  // The feedback sheet itself: a question typed and sent reaches the
  // coordinator, and the sheet thanks the owner at their address.
  // The first send is refused, the second accepted.
  auto sends = std::make_shared<int>(0);
  // The counter is shared because the handler keeps its own copy of the pointer while the test
  // reads the total at the end. The post-increment sees 0 on the first send, giving 400, and 1 on
  // the second, giving 201.
  server_.route("POST", "/v1/feedback", [sends](testing::ServerExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.readBody();
    const bool refused = (*sends)++ == 0;
    co_await ex.respond(refused ? 400 : 201, testing::HeaderList{}, refused ? "bad request" : "created");
  });
  page().linkButton(QStringLiteral("Send feedback"))->click();
  pump();
  auto* feedback = dynamic_cast<ui::FeedbackSheet*>(window_->currentSheet());
  ASSERT_NE(feedback, nullptr) << "the feedback form, not a stand-in";
  EXPECT_EQ(feedback->objectName(), QStringLiteral("feedbackSheet"));
  EXPECT_FALSE(feedback->sendButton()->isEnabled()) << "nothing to send yet";
  feedback->kindButton(FeedbackKind::question)->click();
  EXPECT_EQ(feedback->messageEditor()->placeholderText(),
            QString::fromUtf8("Ask us anything \xE2\x80\x94 usage, setup, payouts\xE2\x80\xA6"));
  // The spaces at both ends are deliberate: the editor must still hold them after a refusal, while
  // the message that was sent must arrive without them.
  feedback->messageEditor()->setPlainText(QStringLiteral("  How are payouts timed?  "));
  feedback->logsBox()->click();
  ASSERT_TRUE(feedback->sendButton()->isEnabled());
  testing::capture("help", *feedback, "feedback-sheet");
  feedback->sendButton()->click();
  // The answer comes back over the server connection, so the test turns the event loop until the
  // model changes instead of pumping once.
  ASSERT_TRUE(pumpUntil([&] { return feedback->model().errorMessage.has_value(); }));
  EXPECT_EQ(feedback->errorLabel()->text(), QStringLiteral("bad request (HTTP 400)"));
  EXPECT_TRUE(feedback->errorLabel()->isVisibleTo(feedback));
  EXPECT_EQ(feedback->messageEditor()->toPlainText(), QStringLiteral("  How are payouts timed?  ")) << "kept as typed";
  EXPECT_TRUE(feedback->sendButton()->isEnabled()) << "the owner can try again";
  testing::capture("help", *feedback, "feedback-sheet-refused");
  feedback->sendButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return feedback->model().success; }));
  EXPECT_EQ(*sends, 2);
  const auto& requests = server_.requests();
  // Both sends match this target and find_if stops at the first match. Either would do, as the
  // form is not edited between them.
  const auto sent = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/v1/feedback"; });
  ASSERT_NE(sent, requests.end()) << "the send reached the coordinator";
  const auto body = json::parse(sent->body);
  EXPECT_EQ(body["kind"], "question");
  EXPECT_EQ(body["message"], "How are payouts timed?");
  EXPECT_TRUE(body.contains("attachedTelemetry"));
  EXPECT_FALSE(body.contains("attachedLogs")) << "the owner unticked the logs";
  EXPECT_EQ(feedback->thanksLabel()->text().toStdString(),
            "We'll reach out at " + model_->state().session->email + " if there's anything we need from you.");
  testing::capture("help", *feedback, "feedback-sheet-sent");
  feedback->finish();
  pump();
  EXPECT_EQ(window_->currentSheet(), nullptr);

  // The feedback sheet was closed above, so the sheet found after this click can only come from
  // the tour.
  page().tourButton()->click();
  pump();
  EXPECT_FALSE(defaults_.boolValue(ui::MainWindowView::kOnboardingComplete));
  ASSERT_NE(window_->currentSheet(), nullptr);
  EXPECT_EQ(window_->currentSheet()->objectName(), QStringLiteral("onboardingSheet"));
}

}  // namespace help_page_test
}  // namespace tolvane
