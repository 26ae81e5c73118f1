/*
 * Tests the sign-in records together with enrollment, update-policy and legal-document records,
 * which share the same style of JSON mapping. Replies are parsed from literal text, edited where a
 * case needs it, and decoded; failures are compared by the path of the key at fault. Session tests
 * also follow the times from Unix milliseconds in a reply to seconds since 2001 in the stored
 * form.
 */
#include "app/session_records.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

#include "app/enrollment_records.h"
#include "app/legal_documents.h"
#include "app/provider_update_policy.h"

namespace tolvane {
namespace session_records_test {

using Seconds = std::chrono::duration<double>;

using json::Json;
using json::JsonError;

// The "extra" key is unknown to the record and must be ignored. The half second in the
// verification time shows whether fractions survive the conversion.
const char* kLoginReply = R"({"token":"tok","refresh_token":"ref","user_id":"u1","email":"a@b.c","full_name":"Ada",
                              "email_verified_at":1700000000500,"expires_in":3600,"extra":true})";

TEST(UserSessionTest, FromLoginReply) {
  const Instant now{700000000};
  LoginResponse reply = LoginResponse::fromJson(json::parse(kLoginReply));
  UserSession s = UserSession::fromLogin(reply, "old", now);
  EXPECT_EQ(s.refreshToken, "ref");
  EXPECT_EQ(s.expiresAt, now.advancedBy(Seconds(3600)));
  ASSERT_TRUE(s.emailVerifiedAt);
  // 978307200 is the number of seconds from 1970 to 2001, so 1700000000500 ms becomes 721692800.5.
  EXPECT_DOUBLE_EQ(s.emailVerifiedAt->secondsSinceReferenceDate, 1700000000.5 - 978307200.0);
  EXPECT_DOUBLE_EQ(s.toJson()["emailVerifiedAt"].get<double>(), 1700000000.5 - 978307200.0);
  EXPECT_EQ(UserSession::fromJson(s.toJson()).emailVerifiedAt, s.emailVerifiedAt);

  // Covers both ways a reply can lack an optional value: the refresh token's key is gone, the
  // verification time is null. The fallback "old" then takes effect, whereas above it lost to
  // "ref".
  Json refresh = json::parse(kLoginReply);
  refresh.erase("refresh_token");
  refresh["email_verified_at"] = nullptr;
  UserSession refreshed = UserSession::fromLogin(LoginResponse::fromJson(refresh), "old", now);
  EXPECT_EQ(refreshed.refreshToken, "old");
  EXPECT_FALSE(refreshed.emailVerifiedAt);
  EXPECT_FALSE(UserSession::fromLogin(LoginResponse::fromJson(refresh), std::nullopt, now).refreshToken);
}

TEST(UserSessionTest, LoginReplyDecodeFailures) {
  struct Case {
    std::function<void(Json&)> edit;
    std::string path;
  };
  // Numbers are neither rounded nor read from strings: 3600.5 and "3600" both fail. With token and
  // user_id both missing, token is named because it is mapped first.
  const Case cases[] = {
      {[](Json& o) { o["expires_in"] = 3600.5; }, "expires_in"},
      {[](Json& o) { o["expires_in"] = "3600"; }, "expires_in"},
      {[](Json& o) { o.erase("full_name"); }, "full_name"},
      {[](Json& o) { o.erase("token"); o.erase("user_id"); }, "token"},
      {[](Json& o) { o["email_verified_at"] = "now"; }, "email_verified_at"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one edit does not carry over into the next.
    Json o = json::parse(kLoginReply);
    c.edit(o);
    EXPECT_EQ(record_test::errorPath([&] { LoginResponse::fromJson(o); }), c.path);
  }
}

TEST(UserSessionTest, StoredFormAndRestore) {
  UserSession s{"tok", std::nullopt, "u1", "a@b.c", "Ada", Instant{100.5}, std::nullopt};
  // Both unset optionals leave no key behind, and the keys follow the order of the mapping, not
  // that of an alphabetical sort.
  EXPECT_EQ(json::dump(s.toJson()), R"({"token":"tok","userId":"u1","email":"a@b.c","fullName":"Ada","expiresAt":100.5})");
  auto back = UserSession::restore(json::dump(s.toJson()));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->refreshToken);
  EXPECT_EQ(back->expiresAt, s.expiresAt);
  // A stored null refresh token is accepted and reads as unset.
  EXPECT_FALSE(UserSession::restore(R"({"token":"t","refreshToken":null,"userId":"u","email":"e","fullName":"f","expiresAt":1})")
                   ->refreshToken);
  // Removing any one required key makes the whole session unusable; restore gives no partly filled
  // session.
  for (const char* key : {"token", "userId", "email", "fullName", "expiresAt"}) {
    Json o = s.toJson();
    o.erase(key);
    EXPECT_FALSE(UserSession::restore(json::dump(o))) << key;
  }
  EXPECT_FALSE(UserSession::restore("not json"));
}

TEST(UserSessionTest, VerifiedKeepsTheOtherFields) {
  UserSession s{"tok", "ref", "u1", "a@b.c", "Ada", Instant{100}, std::nullopt};
  // 978307205000 ms since 1970 is five seconds past the start of 2001, hence Instant{5}.
  UserSession v = s.verified("tok2", exec::UnixMilliseconds(std::chrono::duration<double, std::milli>(978307200000.0 + 5000)));
  EXPECT_EQ(v.token, "tok2");
  EXPECT_EQ(v.emailVerifiedAt, Instant{5});
  EXPECT_EQ(v.refreshToken, "ref");
  EXPECT_EQ(v.expiresAt, s.expiresAt);
  EXPECT_EQ(v.userId, "u1");
}

TEST(SignInRequestsTest, EncodeExactKeys) {
  EXPECT_EQ(json::dump(LoginRequest{"a@b.c", "pw"}.toJson()), R"({"email":"a@b.c","password":"pw"})");
  EXPECT_EQ(json::dump(MacAppHandoffRedeemRequest{"code1"}.toJson()), R"({"code":"code1"})");
}

TEST(EnrollRecordsTest, RequestAndReply) {
  EnrollRequest request;
  request.capability.chip = "cpu";
  Json encoded = request.toJson();
  EXPECT_TRUE(encoded.contains("capability"));
  // An unset fingerprint is left out of the request instead of being sent as null.
  EXPECT_FALSE(encoded.contains("fingerprint"));
  request.fingerprint = "fp";
  EXPECT_EQ(request.toJson()["fingerprint"], "fp");

  EnrollResponse plain = EnrollResponse::fromJson(json::parse(R"({"device_id":"d","ws_url":"wss://r","other":1})"));
  // All three optionals must be empty for the joined test to be false. The two helpers below must
  // then treat a missing value as "no".
  EXPECT_FALSE(plain.legacyArch || plain.updatePolicy || plain.enrollmentState);
  EXPECT_FALSE(plain.isLegacyArch());
  EXPECT_FALSE(plain.agreementPending());

  EnrollResponse full = EnrollResponse::fromJson(json::parse(
      R"({"device_id":"d","ws_url":"wss://r","legacy_arch":true,"enrollment_state":"pending_agreement",
          "update_policy":{"status":"required","message":"m","minimum_version":"1.2","latest_version":"1.3","appcast_url":"u"}})"));
  EXPECT_TRUE(full.isLegacyArch());
  EXPECT_TRUE(full.agreementPending());
  EXPECT_TRUE(full.updatePolicy->requiresUpdate());

  // Status names are matched with their case: "Required" is refused where "required" is accepted
  // above, and the error points at the nested key.
  EXPECT_EQ(record_test::errorPath([] {
              EnrollResponse::fromJson(json::parse(
                  R"({"device_id":"d","ws_url":"w","update_policy":{"status":"Required","message":"m","minimum_version":"1","latest_version":"1","appcast_url":"u"}})"));
            }),
            "update_policy.status");
  EXPECT_EQ(record_test::errorPath([] { EnrollResponse::fromJson(json::parse(R"({"ws_url":"w"})")); }), "device_id");
}

TEST(ProviderUpdatePolicyTest, KeyOrderEqualityAndMissingKeys) {
  // The initialiser follows the struct's field order, with the message fourth, while the encoded
  // text puts the message second.
  ProviderUpdatePolicy p{ProviderUpdateStatus::recommended, "1.0", "1.4", "Please update", "https://u/appcast.xml"};
  Json encoded = p.toJson();
  EXPECT_EQ(json::dump(encoded),
            R"({"status":"recommended","message":"Please update","minimum_version":"1.0","latest_version":"1.4","appcast_url":"https://u/appcast.xml"})");
  EXPECT_EQ(ProviderUpdatePolicy::fromJson(encoded), p);
  EXPECT_FALSE(p.requiresUpdate());
  for (const char* key : {"status", "message", "minimum_version", "latest_version", "appcast_url"}) {
    Json o = encoded;
    o.erase(key);
    EXPECT_EQ(record_test::errorPath([&] { ProviderUpdatePolicy::fromJson(o); }), key);
  }
}

TEST(LegalDocumentsResponseTest, DecodeAndPendingAgreement) {
  EXPECT_EQ(LegalDocumentsResponse::fromJson(json::parse(R"({"documents":[]})")).pendingProviderAgreement(), nullptr);
  // Errors inside an array carry the element's index; with "id" present, "label" is the first
  // missing key.
  EXPECT_EQ(record_test::errorPath([] { LegalDocumentsResponse::fromJson(json::parse(R"({"documents":[{"id":"x"}]})")); }),
            "documents[0].label");

  // Puts an unaccepted "terms" document ahead of the agreement, so a lookup that took the first
  // unaccepted document instead of the provider agreement would fail. The argument must be a
  // complete object.
  auto docs = [](std::string_view agreement) {
    return LegalDocumentsResponse::fromJson(json::parse(
        std::string(R"({"documents":[{"id":"terms","label":"T","path":"/t","published":true,"enforced":false,"accepted":false,"version":"1"},)") +
        std::string(agreement) + "]}"));
  };
  const std::string base = R"("id":"provider-agreement","label":"Provider Agreement","path":"/legal/provider","enforced":true)";
  struct Case {
    std::string fields;
    bool pending;
  };
  // An agreement is pending when it is published, not yet accepted and has a version. Missing,
  // empty and null versions all count as having none.
  const Case cases[] = {
      {base + R"(,"published":true,"accepted":false,"version":"2026-01"})", true},
      {base + R"(,"published":true,"accepted":true,"version":"2026-01"})", false},
      {base + R"(,"published":false,"accepted":false,"version":"2026-01"})", false},
      {base + R"(,"published":true,"accepted":false})", false},
      {base + R"(,"published":true,"accepted":false,"version":""})", false},
      {base + R"(,"published":true,"accepted":false,"version":null})", false},
  };
  for (const auto& c : cases) {
    // Held in a local variable so that the pointer obtained from it is still valid when the label
    // is read.
    auto response = docs("{" + c.fields);
    const auto* pending = response.pendingProviderAgreement();
    EXPECT_EQ(pending != nullptr, c.pending) << c.fields;
    if (pending) {
      EXPECT_EQ(pending->label, "Provider Agreement");
    }
  }
  // Decodes separately on each side, so equality must compare contents; the second pair differs
  // just in "accepted".
  EXPECT_EQ(docs("{" + cases[0].fields), docs("{" + cases[0].fields));
  EXPECT_NE(docs("{" + cases[0].fields), docs("{" + cases[1].fields));
}

}  // namespace session_records_test
}  // namespace tolvane
