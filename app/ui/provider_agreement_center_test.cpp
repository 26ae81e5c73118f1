// The provider agreement center against the local test coordinator's legal
// routes: what is presented, once per version, and how an acceptance goes.
#include "app/ui/provider_agreement_center.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app_view_model_test_support.h"

namespace tolvane {
namespace provider_agreement_center_test {

using Document = LegalDocumentsResponse::Document;

// Pending as it stands: published, not accepted, with a version and a plain path. Tests start from
// it and spoil one condition at a time.
Document agreement(std::string path = "/legal/provider") {
  return Document{"provider-agreement", "Provider Agreement", std::move(path), true, false, "2026-01", false};
}

TEST(ProviderAgreementPrompt, OnlyPlainPathsOnTheWebsiteBecomeAddresses) {
  struct Case {
    const char* path;
    std::optional<std::string> url;
  };
  // The accepted rows show that dot segments are resolved within the site. The refused ones cover
  // a missing leading slash, another host with and without a scheme, a query, a fragment, a
  // backslash and empty input.
  const Case cases[] = {
      {"/legal/provider", "https://tolvane.net/legal/provider"},
      {"/", "https://tolvane.net/"},
      {"/legal/../terms", "https://tolvane.net/terms"},
      {"legal/provider", std::nullopt},
      {"https://evil.example/legal", std::nullopt},
      {"//evil.example/legal", std::nullopt},
      {"/legal?x=1", std::nullopt},
      {"/legal#top", std::nullopt},
      {"/legal\\..\\x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderAgreementPrompt::websiteURL(c.path), c.url) << c.path;
}

TEST(ProviderAgreementPrompt, TheFirstAgreementEntryDecidesAlone) {
  // Would be pending by itself, so an empty result below proves that the search ended at the
  // spoiled first entry instead of moving on to this one.
  const auto later = agreement();
  // Applies one change to a fresh document each time, so the cases do not build on each other.
  auto with = [&](auto change) {
    Document first = agreement();
    change(first);
    return LegalDocumentsResponse{{first, later}};
  };
  EXPECT_EQ(ProviderAgreementPrompt::pending(LegalDocumentsResponse{{agreement()}}),
            (ProviderAgreementPrompt{"2026-01", "Provider Agreement", "https://tolvane.net/legal/provider", false}));
  EXPECT_FALSE(ProviderAgreementPrompt::pending(with([](Document& d) { d.published = false; })));
  EXPECT_FALSE(ProviderAgreementPrompt::pending(with([](Document& d) { d.accepted = true; })));
  EXPECT_FALSE(ProviderAgreementPrompt::pending(with([](Document& d) { d.version.reset(); })));
  // An empty version counts as missing, which keeps the prompt's version usable as the
  // once-per-version key.
  EXPECT_FALSE(ProviderAgreementPrompt::pending(with([](Document& d) { d.version = ""; })));
  EXPECT_FALSE(ProviderAgreementPrompt::pending(with([](Document& d) { d.path = "//evil.example/x"; })));
  // Other documents never stand in.
  Document terms = agreement();
  terms.id = "terms";
  EXPECT_FALSE(ProviderAgreementPrompt::pending(LegalDocumentsResponse{{terms}}));
}

// Signs in against the test coordinator and drives the center's coroutines on the fixture's io_.
// Mind the similar names: center_ is inherited and records posted notifications, while center_obj_
// is the object under test, reached through center().
class ProviderAgreementCenterTest : public testing::AppViewModelFixture {
 protected:
  void SetUp() override {
    AppViewModelFixture::SetUp();
    token_ = signInAtCoordinator().token;
    // Drops the sign-in traffic so that request counts start with the test's own calls.
    server_.clearRequests();
  }
  // Built on the first call and then reused, so the state and the set of presented versions carry
  // over between the steps of one test. GoogleTest makes a new fixture object for each test, which
  // starts both afresh.
  ProviderAgreementCenter& center() {
    if (!center_obj_) {
      center_obj_ = std::make_unique<ProviderAgreementCenter>(ProviderAgreementCenter::Environment{
          api_, notifications_, [this](const std::string& url) { opened_.push_back(url); }, [this] { ++changes_; }});
    }
    return *center_obj_;
  }
  void run(boost::asio::awaitable<void> operation) {
    bool done = false;
    // The flag and the operation are passed as parameters, not captured: the lambda object is gone
    // after this statement, while parameters live in the coroutine frame until it finishes.
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<void> op, bool& finished) -> boost::asio::awaitable<void> {
          co_await std::move(op);
          finished = true;
        }(std::move(operation), done),
        boost::asio::detached);
    ASSERT_TRUE(runUntil([&] { return done; }));
  }
  std::size_t agreementNotifications() const {
    std::size_t n = 0;
    // rfind() with position 0 can match only at the start, so this is a prefix test and other
    // alerts are not counted.
    for (const auto& post : center_->posted) n += post.rfind("tv.provider-agreement|", 0) == 0 ? 1 : 0;
    return n;
  }

  std::string token_;
  std::unique_ptr<ProviderAgreementCenter> center_obj_;
  std::vector<std::string> opened_;
  int changes_ = 0;
};

TEST_F(ProviderAgreementCenterTest, PresentsEachVersionOnceAndRecordsTheAcceptance) {
  run(center().refresh(token_));
  // A reference to the live state, so the checks further down see each later change without
  // fetching it again.
  const auto& s = center().state();
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->version, testing::AccountRoutes::kAgreementVersion);
  EXPECT_EQ(s.pending->url, "https://tolvane.net/legal/provider-agreement");
  EXPECT_TRUE(s.isSheetPresented);
  // The coordinator's agreement is enforced: the held body even though no enrolment said so.
  ASSERT_EQ(agreementNotifications(), 1u);
  EXPECT_EQ(center_->posted.back(), "tv.provider-agreement|Review the Provider Agreement|" +
                                        std::string(ProviderAgreementCenter::kHeldBody));

  // "Later": the prompt (and the bar) stay; later refreshes raise nothing again.
  center().dismissSheet();
  // The version is already in the presented set, so this refresh renews the prompt but neither
  // reopens the sheet nor posts a second notification.
  run(center().refresh(token_));
  EXPECT_TRUE(s.pending);
  EXPECT_FALSE(s.isSheetPresented);
  EXPECT_EQ(agreementNotifications(), 1u);
  center().openFullText();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://tolvane.net/legal/provider-agreement"});

  // The bar's button raises it again; accepting records it with the control plane.
  center().presentSheet();
  // Raises the hold first, so that its absence after the acceptance shows that accept() cleared
  // it.
  center().noteEnrollmentState(std::string("pending_agreement"));
  EXPECT_TRUE(s.withholdsWork);
  run(center().accept(token_));
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 1u);
  EXPECT_TRUE(accountRoutes_.agreementAccepted());
  EXPECT_EQ(s.acceptedVersion, std::optional<std::string>(testing::AccountRoutes::kAgreementVersion));
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.withholdsWork);
  EXPECT_FALSE(s.isAccepting);
  EXPECT_TRUE(s.isSheetPresented) << "the sheet switches to its confirmation";

  // A refresh with nothing open leaves the confirmation up until "Done".
  run(center().refresh(token_));
  EXPECT_TRUE(s.isSheetPresented);
  center().dismissSheet();
  EXPECT_FALSE(s.isSheetPresented);
  EXPECT_FALSE(s.acceptedVersion);
  // Nothing pending: accept sends nothing, the full text opens nothing.
  run(center().accept(token_));
  // The log was not cleared in between, so the count staying at 1 means the second accept() sent
  // nothing.
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 1u);
  center().openFullText();
  EXPECT_EQ(opened_.size(), 1u);
  // Checks only that listeners were told at all; the exact number of calls is left open.
  EXPECT_GT(changes_, 0);
}

TEST_F(ProviderAgreementCenterTest, FailuresKeepThePromptAndSayWhy) {
  run(center().refresh(token_));
  ASSERT_TRUE(center().state().pending);
  center().noteEnrollmentState(std::string("pending_agreement"));
  // A copy this time, not a reference: it must stay as it was while the live state goes through
  // the refused refresh. The defaulted comparison covers every field, the hold and the sheet flag
  // included.
  const ProviderAgreementState before = center().state();

  // A refused refresh changes nothing and says nothing.
  run(center().refresh("not-a-token"));
  EXPECT_EQ(center().state(), before);

  // No session: no request, the sign-in sentence.
  run(center().accept(std::nullopt));
  EXPECT_EQ(center().state().acceptError, std::optional<std::string>(ProviderAgreementCenter::kSignInAgain));
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 0u);

  // Not recorded by the control plane.
  server_.respondWith("POST", "/v1/legal/accept",
                      jsonReply(200, R"({"document":"provider-agreement","version":"2026-01","accepted":false})"));
  run(center().accept(token_));
  EXPECT_EQ(center().state().acceptError, std::optional<std::string>(ProviderAgreementCenter::kNotRecorded));
  EXPECT_TRUE(center().state().pending);
  // Only a recorded acceptance lifts the hold; a reply with "accepted" false leaves both the
  // prompt and the hold for another try.
  EXPECT_TRUE(center().state().withholdsWork);

  // A transport or HTTP failure shows the client's description.
  server_.respondWith("POST", "/v1/legal/accept", jsonReply(500, R"({"error":"Database unavailable"})"));
  run(center().accept(token_));
  ASSERT_TRUE(center().state().acceptError);
  // The sentence comes from the client's exception, so the test requires only that it is not the
  // one for an unrecorded acceptance.
  EXPECT_NE(*center().state().acceptError, ProviderAgreementCenter::kNotRecorded);
  // Had the flag stayed set, every later accept() would return at its guard and the owner could
  // not retry.
  EXPECT_FALSE(center().state().isAccepting);

  // Two accepts at once: one request.
  server_.clearRequests();
  server_.respondWith("POST", "/v1/legal/accept",
                      jsonReply(200, R"({"document":"provider-agreement","version":"2026-01","accepted":true})"));
  // Both start before either reply: the second finds the first in flight
  // and ends at once, sending nothing.
  bool first = false;
  bool second = false;
  // Takes the value of isAccepting at the moment the second call returns, which tells an early
  // exit apart from a call that waited for its own reply.
  bool inFlight = false;
  boost::asio::co_spawn(
      io_, [](ProviderAgreementCenter& c, std::string t, bool& finished) -> boost::asio::awaitable<void> {
        co_await c.accept(t);
        finished = true;
      }(center(), token_, first),
      boost::asio::detached);
  boost::asio::co_spawn(
      io_, [](ProviderAgreementCenter& c, std::string t, bool& finished, bool& busy) -> boost::asio::awaitable<void> {
        co_await c.accept(t);
        busy = c.state().isAccepting;
        finished = true;
      }(center(), token_, second, inFlight),
      boost::asio::detached);
  // Waits for the second call first: it has no request to wait for, so it ends while the first is
  // still suspended.
  ASSERT_TRUE(runUntil([&] { return second; }));
  EXPECT_TRUE(inFlight);
  ASSERT_TRUE(runUntil([&] { return first; }));
  // The log was cleared before the pair started, so this counts just the two concurrent calls.
  EXPECT_EQ(requestsTo("/v1/legal/accept"), 1u);
  // The version is taken from the reply's "version" field, which is why the canned answer has to
  // carry one.
  EXPECT_EQ(center().state().acceptedVersion, std::optional<std::string>("2026-01"));
}

// The comparison is case-sensitive, and each report overwrites the previous one: the second row
// also shows the flag falling back from true to false. Nothing is pending here, so the hold does
// not depend on a prompt.
TEST_F(ProviderAgreementCenterTest, OnlyTheExactEnrolmentStateWithholdsWork) {
  for (const auto& [state, held] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"pending_agreement", true}, {"Pending_Agreement", false}, {"active", false}, {std::nullopt, false}}) {
    center().noteEnrollmentState(state);
    EXPECT_EQ(center().state().withholdsWork, held) << state.value_or("(none)");
  }
  // A documents list without the agreement clears it too.
  center().noteEnrollmentState(std::string("pending_agreement"));
  server_.respondWith("GET", "/v1/legal/documents", jsonReply(200, R"({"documents":[]})"));
  run(center().refresh(token_));
  EXPECT_FALSE(center().state().withholdsWork);
  EXPECT_FALSE(center().state().pending);
}

}  // namespace provider_agreement_center_test
}  // namespace tolvane
