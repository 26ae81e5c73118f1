/*
 * Tests the key table from decoding to its use in envelope verification. The first tests inspect
 * entries and tables directly, including the abort on a repeated id. The last one registers test
 * keys and lets Envelope::verify find them by the id in the signature. Test keys stay registered
 * for the rest of the process, so their ids must not repeat a trusted one.
 */
#include "app/Security/router_pubkey.h"

#include <gtest/gtest.h>

#include "app/Security/envelope.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane {
namespace router_pubkey_test {

using Json = json::Json;

TEST(RouterPubkeyTest, CompiledKeysFormTheTrustedTable) {
  const auto& production = RouterPubkey::productionEntries();
  ASSERT_EQ(production.size(), 2u);
  EXPECT_EQ(production[0]->first, "router-2026-05");
  EXPECT_EQ(production[1]->first, "router-2026-06");
  // Holds only while the variable is unset; keys from the environment would also raise the table
  // size checked next.
  EXPECT_TRUE(RouterPubkey::environmentEntries().empty()) << "nothing set TOLVANE_TEST_ROUTER_KEYS";
  EXPECT_EQ(RouterPubkey::trusted().size(), 2u);
  for (const auto& entry : production) {
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->second.size(), 32u);
    EXPECT_TRUE(RouterPubkey::resolve(entry->first).has_value());
  }
  EXPECT_FALSE(RouterPubkey::resolve("router-2025-01").has_value());
}

TEST(RouterPubkeyTest, UndecodableTextLeavesItsEntryAbsent) {
  // The second text contains "_", which is not in the standard base64 alphabet, and the third
  // lacks its "=" padding; both are refused. "AAAA" is valid and decodes to 3 bytes.
  auto entries = RouterPubkey::decodeEntries({
      {"good", "ll3psAqQ4bHjTCrHsc9Yx5y4FFJJSV68faMoyeIstv8="},
      {"url_safe", "ll3psAqQ4bHjTCrHsc9Yx5y4FFJJSV68faMoyeIstv8_"},
      {"unpadded", "ll3psAqQ4bHjTCrHsc9Yx5y4FFJJSV68faMoyeIstv8"},
      {"short", "AAAA"},
  });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].has_value());
  EXPECT_FALSE(entries[1].has_value());
  EXPECT_FALSE(entries[2].has_value());
  ASSERT_TRUE(entries[3].has_value()) << "decodes; its length is judged at resolution";
  EXPECT_EQ(entries[3]->second.size(), 3u);

  auto table = RouterPubkey::buildTable(entries, RouterPubkey::decodeEntries({{"env", "AAAA"}}));
  // Two of the four entries decoded, and the environment list adds one: 3 in total.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.count("good") && table.count("short") && table.count("env"));
}

TEST(RouterPubkeyDeathTest, RepeatedKeyIdStopsTheProcess) {
  // The key bytes differ between the lists, so it is the id alone that counts as the repeat.
  auto production = RouterPubkey::decodeEntries({{"same", "AAAA"}});
  auto environment = RouterPubkey::decodeEntries({{"same", "AAAB"}});
  // EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not
  // end the test run.
  EXPECT_DEATH(RouterPubkey::buildTable(production, environment), "defined twice");
}

TEST(RouterPubkeyTest, DefaultResolverVerifiesWithTrustedKeysOnly) {
  testing::EnvelopeSigner may("test-router-may");
  testing::EnvelopeSigner june("test-router-june");
  may.trustAsRouterKey();
  june.trustAsRouterKey();
  // One byte short of the 32 an Ed25519 public key needs; adding it succeeds and only resolving it
  // fails.
  RouterPubkey::addTestKey("test-router-short", crypto::Bytes(31, 1));

  const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(testing::EnvelopeSigner::nowMs());
  const std::chrono::milliseconds tolerance{300'000};
  Envelope::NonceCache cache;
  Json payload = Json{{"task_id", "t"}};

  EXPECT_TRUE(Envelope::verify(may.sign("assign", payload), now, tolerance, cache).ok());
  EXPECT_TRUE(Envelope::verify(june.sign("assign", payload), now, tolerance, cache).ok());

  // Signed with one trusted key while naming the other.
  Json crossed = may.sign("assign", payload);
  // Changed after signing. The id named is a known one, so verification gets as far as the
  // signature and fails there, not at the key lookup.
  crossed["sig"]["kid"] = june.kid();
  auto crossedResult = Envelope::verify(crossed, now, tolerance, cache);
  ASSERT_FALSE(crossedResult.ok());
  EXPECT_EQ(crossedResult.error(), Envelope::VerifyError::signatureInvalid());

  // One id is registered with an unusable key and the other is not registered. Both resolve to
  // nothing and must give the same error.
  for (const char* kid : {"test-router-short", "router-unknown"}) {
    Json envelope = may.sign("assign", payload);
    envelope["sig"]["kid"] = kid;
    auto result = Envelope::verify(envelope, now, tolerance, cache);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), Envelope::VerifyError::unknownKid(kid));
  }
}

}  // namespace router_pubkey_test
}  // namespace tolvane
