/*
 * Tests the code texts, the report body and the full path of a record. The body tests call
 * reportBody directly, while the server tests run a Quarantine against a local coordinator. Its
 * reports run on an io_context that advances only when the test drives it, and its time comes from
 * a virtual clock. This lets a test place steps between the call to record and the start of the
 * background report.
 */
#include "app/Security/quarantine.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/Networking/trusted_download_error.h"
#include "app/api_client_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/quarantine_routes.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane {
namespace quarantine_test {

using namespace std::chrono_literals;

TEST(QuarantineCodeTest, RawValuesRoundTripAndUnknownTextsAreNone) {
  // A separate copy of the texts in enumerator order, so that reordering either the enum or the
  // table in the implementation makes the index or text checks below fail.
  const char* all[] = {"scheme_denied",        "host_denied",          "ip_denied",
                       "redirect_denied",      "content_type_denied",  "payload_too_large",
                       "magic_bytes_mismatch", "timeout",              "http_status",
                       "network_error",        "url_invalid",          "envelope_malformed",
                       "envelope_unknown_kid", "envelope_skewed",      "envelope_replay",
                       "envelope_bad_alg",     "envelope_bad_sig",     "model_hash_mismatch",
                       "model_manifest_invalid", "model_manifest_unsigned", "model_load_failed",
                       "model_output_invalid", "keychain_error"};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const auto code = quarantineCodeFromRaw(all[i]);
    ASSERT_TRUE(code) << all[i];
    EXPECT_EQ(static_cast<std::size_t>(*code), i);
    EXPECT_EQ(rawValue(*code), all[i]);
  }
  EXPECT_FALSE(quarantineCodeFromRaw("destination_denied"));
  EXPECT_FALSE(quarantineCodeFromRaw("unsafe_destination"));
  // Matching is case-sensitive: "timeout" is a code, "Timeout" is not.
  EXPECT_FALSE(quarantineCodeFromRaw("Timeout"));
  // Every download failure maps into the set, falling back to network_error.
  const auto fallback = [](const TrustedDownloadError& e) {
    // The error carries its code as text; text outside the enum gives no code, and value_or then
    // supplies network_error.
    return quarantineCodeFromRaw(e.quarantineCode()).value_or(QuarantineCode::network_error);
  };
  EXPECT_EQ(fallback(TrustedDownloadError::destinationNotAllowed("x")), QuarantineCode::network_error);
  EXPECT_EQ(fallback(TrustedDownloadError::timeout()), QuarantineCode::timeout);
}

TEST(QuarantineTest, ReportHasExactlyTheFiveKeys) {
  // Key order is not significant: compare as an unordered object.
  const auto body = nlohmann::json::parse(Quarantine::reportBody(QuarantineCode::timeout, std::nullopt,
                                                                 std::nullopt, std::nullopt,
                                                                 exec::WallTime(1'734'400'000'123'500'000ns)));
  // 1,734,400,000,123,500,000 ns divided by 1,000,000 is 1,734,400,000,123.5 ms, so the half
  // millisecond shows that the time is not rounded. Absent parts must appear as null, not be left
  // out.
  EXPECT_EQ(body, (nlohmann::json{{"code", "timeout"},
                              {"task_id", nullptr},
                              {"host", nullptr},
                              {"message", nullptr},
                              {"at", 1734400000123.5}}));
  const auto full = json::parse(
      Quarantine::reportBody(QuarantineCode::ip_denied, "task-1", "api.tolvane.net", "Resolved IP", exec::WallTime(1ms)));
  // With each of the five keys present, a size of 5 also rules out an extra one.
  EXPECT_EQ(full.size(), 5u);
  EXPECT_EQ(full["task_id"], "task-1");
  EXPECT_EQ(full["host"], "api.tolvane.net");
  EXPECT_EQ(full["message"], "Resolved IP");
  // Ill-formed text from a peer never breaks the report.
  EXPECT_NO_THROW(json::parse(Quarantine::reportBody(QuarantineCode::http_status, "\xff", std::nullopt, std::nullopt, exec::WallTime{})));
}

// The local coordinator stands in for the control plane.
class QuarantineServerTest : public testing::APIClientFixture {
 protected:
  // Drives io_ in slices of 10 ms, at most 500 of them or about 5 s, until the coordinator holds
  // count reports. On giving up it returns what has arrived, so callers must check the size. The
  // list is cumulative: a second wait has to ask for 2, not 1.
  std::vector<testing::QuarantineRoutes::Report> waitForReports(std::size_t count) {
    for (int i = 0; i < 500 && routes_.reports().size() < count; ++i) {
      io_.run_for(10ms);
      // An io_context that has run out of work stays stopped, and later run calls would return at
      // once without this restart.
      io_.restart();
    }
    return routes_.reports();
  }

  testing::QuarantineRoutes routes_{server_};
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
};

TEST_F(QuarantineServerTest, RecordsLogsObservesAndReports) {
  std::optional<std::string> token = "session-token";
  // The token is captured by reference, so resetting the local variable later changes what the
  // next report sees.
  Quarantine quarantine(boost::urls::url(server_.baseUrl()), io_.get_executor(), clock_, [&] { return token; });
  std::vector<std::string> seen;
  quarantine.setSink([&](QuarantineCode code, const auto& taskId, const auto& host, const auto& message) {
    seen.push_back(std::string(rawValue(code)) + "|" + taskId.value_or("-") + "|" + host.value_or("-") + "|" +
                   message.value_or(""));
  });

  // Taken before the clock moves, as the base for the expected report time.
  const auto detected = clock_->wallNow();
  // Only queues the report: nothing runs io_ until waitForReports, so the clock can be moved 5 s
  // ahead before the coroutine reads it.
  quarantine.record(QuarantineCode::timeout);
  // The report's time is taken when it starts, not when the caller recorded.
  clock_->advance(5s);
  auto reports = waitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  // The observer has run inside record, with "-" for the absent task and host and an empty text
  // for the absent message.
  EXPECT_EQ(seen, std::vector<std::string>{"timeout|-|-|"});
  EXPECT_EQ(reports[0].authorization, "Bearer session-token");
  EXPECT_EQ(reports[0].contentType, "application/json");
  const auto body = json::parse(reports[0].body);
  EXPECT_EQ(body["code"], "timeout");
  EXPECT_TRUE(body["task_id"].is_null() && body["host"].is_null() && body["message"].is_null());
  // Fractional milliseconds as a double, the same form as the "at" value, so the two can be
  // compared exactly.
  const double expectedAt =
      std::chrono::duration<double, std::milli>((detected + 5s).time_since_epoch()).count();
  EXPECT_EQ(body["at"].get<double>(), expectedAt);

  // Without a session the report is still sent, with no Authorization header.
  token.reset();
  quarantine.record(QuarantineCode::ip_denied, "task-1", "api.tolvane.net", "Resolved IP '10.0.0.1'");
  reports = waitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].authorization);
  EXPECT_EQ(json::parse(reports[1].body)["task_id"], "task-1");
}

// An unreachable control plane neither delays recording nor leaves a retry.
TEST_F(QuarantineServerTest, UnreachableControlPlaneDoesNotDelayTheCaller) {
  std::uint16_t closedPort = 0;
  {
    // Started only to obtain a port number; its destruction at the end of the block leaves the
    // port without this listener.
    testing::TestCoordinator gone;
    closedPort = gone.port();
  }
  // A null token function is allowed: the report checks it before calling it.
  Quarantine quarantine(boost::urls::url("https://127.0.0.1:" + std::to_string(closedPort)), io_.get_executor(),
                        clock_, nullptr);
  int observed = 0;
  quarantine.setSink([&](auto...) { ++observed; });
  const auto started = std::chrono::steady_clock::now();
  quarantine.record(QuarantineCode::network_error, "t", std::nullopt, "x");
  // The connection attempt has not begun at this point, because io_ runs only further down; record
  // has just logged, called the observer and queued the work.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(observed, 1);
  // run returns only when no work is left, so a pending retry would keep the test from reaching
  // the next line.
  io_.run();  // the report fails once and nothing is left behind
  EXPECT_TRUE(routes_.reports().empty());
}

}  // namespace quarantine_test
}  // namespace tolvane
