#include "app/feedback_reporter.h"
#include "app/feedback_sheet_model.h"

#include "app/app_version.h"
#include "app/app_view_model_test_support.h"
#include "app/bundle_identity.h"
#include "platform/exec/run_until_complete.h"
#include "platform/log/logger.h"

namespace tolvane::testing {
namespace feedback_reporter_test {

using namespace std::chrono_literals;

class FeedbackReporterTest : public AppViewModelFixture {
 protected:
  FeedbackReporter reporter() {
    FeedbackReporter::Options options;
    options.apiBase = boost::urls::url(server_.baseUrl());
    options.clock = clock_;
    options.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"); };
    options.readLog = [this](std::chrono::system_clock::time_point since, std::string_view subsystem,
                             std::size_t limit) {
      logSince_ = since;
      logSubsystem_ = std::string(subsystem);
      std::vector<log::Entry> out(logEntries_.begin(),
                                  logEntries_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, logEntries_.size())));
      return out;
    };
    return FeedbackReporter(std::move(options));
  }
  // The submission's error text, or "" when it succeeded.
  std::string submit(FeedbackKind kind, std::string message, bool telemetry = false, bool logs = false) {
    auto feedback = reporter();
    try {
      exec::runUntilComplete(io_, feedback.submit(kind, std::move(message), telemetry, logs, *model_));
    } catch (const FeedbackSubmitError& e) {
      return e.what();
    }
    return "";
  }
  LoggedRequest lastFeedbackRequest() const {
    LoggedRequest found;
    for (const auto& request : server_.requests()) {
      if (request.target == "/v1/feedback") found = request;
    }
    return found;
  }
  // Answers the feedback route after reading the request body, so the log keeps it.
  void scriptFeedback(unsigned status, std::string body) {
    server_.route("POST", "/v1/feedback", [status, body](ServerExchange& ex) -> boost::asio::awaitable<void> {
      co_await ex.readBody();
      HeaderList headers;
      co_await ex.respond(status, std::move(headers), body);
    });
  }

  std::vector<log::Entry> logEntries_;
  std::chrono::system_clock::time_point logSince_;
  std::string logSubsystem_;
};

TEST_F(FeedbackReporterTest, SignedOutEnvelopeHasExactlyTheKeysThatApply) {
  makeModel();
  scriptFeedback(204, "");
  EXPECT_EQ(submit(FeedbackKind::feature, "  Please add a dark mode.\nThanks!\n"), "");
  LoggedRequest request = lastFeedbackRequest();
  const std::string expected = std::string(R"({"kind":"feature","message":"Please add a dark mode.\nThanks!",)") +
                               R"("appVersion":")" + appVersion() + R"(","appBuild":"0","bundleId":")" +
                               kAppBundleIdentifier +
                               R"x(","osVersion":"Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)",)x" +
                               R"("connectionStatus":"disconnected","submittedAt":1767225600.0})";
  EXPECT_EQ(request.body, expected);
  EXPECT_FALSE(request.header("Authorization")) << "signed out: sent without credentials";
  EXPECT_EQ(request.header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(request.header("X-App-Version"), std::optional<std::string>(appVersion()));
  EXPECT_EQ(request.header("X-App-Bundle"), std::optional<std::string>(kAppBundleIdentifier));
}

TEST_F(FeedbackReporterTest, SignedInRecordCarriesTheTokenAndTheHashedAddressNeverTheAddress) {
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  scriptFeedback(201, "created");
  EXPECT_EQ(submit(FeedbackKind::bug, "It crashed", true, true), "");
  LoggedRequest request = lastFeedbackRequest();
  EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer " + model.state().session->token));
  json::Json body = json::parse(request.body);
  EXPECT_EQ(body["emailHash"], "c8cd3c6427301eaf6665bccacd65ddb614527acc843a15463e3faba57124c351");
  EXPECT_EQ(request.body.find("owner@example.com"), std::string::npos);
  EXPECT_EQ(body["attachedTelemetry"], json::Json::array()) << "attached, though the history is empty";
  EXPECT_EQ(body["attachedLogs"], json::Json::array());
  EXPECT_EQ(logSubsystem_, kAppBundleIdentifier) << "only the app's own lines";
  EXPECT_EQ(logSince_, clock_->wallNow() - 600s);
  EXPECT_EQ(FeedbackReporter::hashEmail("Owner@Example.COM"), FeedbackReporter::hashEmail("owner@example.com"));
}

TEST_F(FeedbackReporterTest, FailureTexts) {
  makeModel();
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, "oops", "oops (HTTP 500)"},
      {503, "", " (HTTP 503)"},
      {400, "bad request", "bad request (HTTP 400)"},
      {400, std::string("\xff\xfe", 2), "Submission failed (HTTP 400)"},
      {302, "", " (HTTP 302)"},
  };
  for (const auto& c : cases) {
    scriptFeedback(c.status, c.body);
    EXPECT_EQ(submit(FeedbackKind::question, "Why?"), c.text) << c.status;
  }
  server_.clearRequests();
  EXPECT_EQ(submit(FeedbackKind::bug, " \n\t "), "Add a few words so we know what to look at.");
  EXPECT_TRUE(server_.requests().empty()) << "an empty message is never sent";
}

TEST_F(FeedbackReporterTest, TransportFailureKeepsThePlatformDescription) {
  makeModel();
  FeedbackReporter::Options options;
  options.apiBase = boost::urls::url("https://127.0.0.1:1");
  options.clock = clock_;
  FeedbackReporter unreachable(std::move(options));
  try {
    exec::runUntilComplete(io_, unreachable.submit(FeedbackKind::bug, "hello", false, false, *model_));
    ADD_FAILURE() << "sent to a closed port";
  } catch (const FeedbackSubmitError& e) {
    EXPECT_EQ(e.kind(), FeedbackSubmitError::Kind::transport);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST_F(FeedbackReporterTest, TelemetrySnapshotKeepsTheNewestHundredFiftyInTimeOrder) {
  auto& model = makeModel();
  for (int i = 0; i < 200; ++i) {
    LiveTelemetry sample;
    model.telemetryHistory().record(sample);
    clock_->advance(2s);
  }
  auto snapshot = FeedbackReporter::telemetrySnapshot(model.telemetryHistory());
  ASSERT_EQ(snapshot.size(), 150u);
  const double start = 1767225600.0;
  EXPECT_EQ(snapshot.front().t, start + 2 * 50);
  EXPECT_EQ(snapshot.back().t, start + 2 * 199);
  EXPECT_EQ(snapshot.front().thermal, "nominal");

  FeedbackEnvelope record;
  record.attachedTelemetry = std::vector<FeedbackEnvelope::TelemetrySample>{{start, std::nan(""), 0, 0, "nominal"}};
  EXPECT_THROW(record.toJson(), json::JsonError) << "a non-finite sample is not sent as null";
}

TEST_F(FeedbackReporterTest, AttachedLogsAreTheOldestTwoHundredAndCarryNoSecretsOrJobContent) {
  auto& model = makeModel();
  model.finishLogin(signInAtCoordinator());
  const std::string token = model.state().session->token;
  for (int i = 0; i < 350; ++i) logEntries_.push_back({{}, 1, log::Level::info, kAppBundleIdentifier, "link", "line " + std::to_string(i)});
  logEntries_[0].message = "sent Authorization: Bearer " + token + " to the router";
  logEntries_[1].message = "refresh for owner@example.com and ada.b+x@mail.example.org failed";
  logEntries_[2].message = R"(job 7 request {"prompt":"my secret diary","max_tokens":5} text="summarise this")";
  logEntries_[3].message = "key eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl in use";
  logEntries_[4].message = "token " + token + " kept";

  auto lines = reporter().recentLogs({token, "refresh-1", "owner@example.com"});
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[199], "[link] line 199");
  EXPECT_EQ(lines[0], "[link] sent Authorization: Bearer <redacted> to the router");
  EXPECT_EQ(lines[1], "[link] refresh for <redacted> and <email> failed");
  EXPECT_EQ(lines[2], R"([link] job 7 request {"prompt":<redacted>,"max_tokens":5} text=<redacted>)");
  EXPECT_EQ(lines[3], "[link] key <redacted> in use");
  EXPECT_EQ(lines[4], "[link] token <redacted> kept");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos);
    EXPECT_EQ(line.find('@'), std::string::npos);
    EXPECT_EQ(line.find("diary"), std::string::npos);
  }
}

TEST_F(FeedbackReporterTest, ReadsThisProcesssOwnLogLines) {
  makeModel();
  log::Logger(kAppBundleIdentifier, "feedback-probe").info("probe line for owner@example.com");
  log::Logger("some.other.subsystem", "feedback-probe").info("not ours");
  FeedbackReporter::Options options;
  options.apiBase = boost::urls::url(server_.baseUrl());
  options.clock = exec::systemClock();  // the log's own time stamps
  auto lines = FeedbackReporter(std::move(options)).recentLogs({});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[feedback-probe] probe line for <email>"), lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find("not ours"), std::string::npos);
}

TEST_F(FeedbackReporterTest, ContextHint) {
  auto& model = makeModel();
  EXPECT_EQ(FeedbackReporter::contextHint(model), "v" + std::string(appVersion()) + " \u00b7 disconnected");
  EXPECT_EQ(placeholder(FeedbackKind::question), "Ask us anything \u2014 usage, setup, payouts\u2026");
}

}  // namespace feedback_reporter_test
}  // namespace tolvane::testing

namespace tolvane::testing {
namespace feedback_reporter_test {

class FeedbackSheetModelTest : public FeedbackReporterTest {};

TEST_F(FeedbackSheetModelTest, SendingFailingAndSucceedingKeepWhatTheOwnerEntered) {
  auto& model = makeModel();
  FeedbackSheetModel sheet;
  EXPECT_STREQ(sheet.title(), "Send feedback");
  EXPECT_TRUE(sheet.showsPlaceholder());
  EXPECT_FALSE(sheet.canSend());
  sheet.message = " \n ";
  EXPECT_FALSE(sheet.canSend()) << "only spaces and line breaks";
  EXPECT_FALSE(sheet.showsPlaceholder());

  sheet.kind = FeedbackKind::question;
  sheet.message = "How are payouts computed?";
  sheet.attachLogs = false;
  scriptFeedback(500, "oops");
  auto feedback = reporter();
  exec::runUntilComplete(io_, sheet.send(feedback, model));
  EXPECT_EQ(sheet.errorMessage, std::optional<std::string>("oops (HTTP 500)"));
  EXPECT_FALSE(sheet.submitting);
  EXPECT_FALSE(sheet.success);
  EXPECT_EQ(sheet.message, "How are payouts computed?");
  EXPECT_EQ(sheet.kind, FeedbackKind::question);
  EXPECT_FALSE(sheet.attachLogs);

  scriptFeedback(200, "");
  exec::runUntilComplete(io_, sheet.send(feedback, model));
  EXPECT_TRUE(sheet.success);
  EXPECT_FALSE(sheet.errorMessage);
  EXPECT_STREQ(sheet.title(), "Thanks \u2014 we got it.");
  EXPECT_EQ(FeedbackSheetModel::thanksText(model),
            "We'll reach out at your account email if there's anything we need from you.");
  model.finishLogin(signInAtCoordinator());
  EXPECT_EQ(FeedbackSheetModel::thanksText(model),
            "We'll reach out at owner@example.com if there's anything we need from you.");
}

}  // namespace feedback_reporter_test
}  // namespace tolvane::testing
