/*
 * Finds the Ed25519 public key for a key id. Base64 texts, compiled in or in testing builds also
 * read from a setting, are decoded into entries and merged into one table that is built on first
 * use and not changed afterwards. Lookup goes to that table first and, in testing builds, then to
 * keys added at run time, which have their own lock. Decoding tolerates bad texts, a repeated id
 * stops the process, and the key length is judged only at lookup.
 */
#include "app/Security/router_pubkey.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto_error.h"
#include "platform/json/base64.h"
#include "platform/posix/test_build_settings.h"

#if TOLVANE_TESTING
#include <mutex>
#include <shared_mutex>
#endif

namespace tolvane {

namespace {

// The coordinator's signing keys, raw 32-byte Ed25519 public keys.
const std::vector<std::pair<std::string, std::string>> kCompiledKeys = {
    {"router-2026-05", "ll3psAqQ4bHjTCrHsc9Yx5y4FFJJSV68faMoyeIstv8="},
    {"router-2026-06", "MDyzX6LTrwlBeaHa65xQx/p39S5edwZRNky48dnBPGI="},
};

#if TOLVANE_TESTING
// Reads a list of the form id:base64,id:base64. For example "a:AAAA,b:AAAB" gives the pairs (a,
// AAAA) and (b, AAAB); an unset variable gives none.
std::vector<std::pair<std::string, std::string>> testKeysFromEnvironment() {
  std::vector<std::pair<std::string, std::string>> texts;
  const auto variable = posix::testBuildSetting(posix::TestBuildSetting::routerKeys);
  if (!variable) return texts;
  std::string_view rest = *variable;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    // Without a further comma the position is npos, and substr then takes the whole rest as the
    // last item.
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t colon = item.find(':');
    // Items without a colon, such as the empty one between two commas, are skipped. Later colons
    // would stay in the key text, since only the first one splits.
    if (colon == std::string_view::npos) continue;
    texts.emplace_back(std::string(item.substr(0, colon)), std::string(item.substr(colon + 1)));
  }
  return texts;
}

// Keys added while the process runs. The mutex guards this map only; the trusted table needs no
// lock because it is constant once built.
struct TestKeys {
  std::shared_mutex mutex;
  RouterPubkey::Table keys;
};

TestKeys& testKeys() {
  static TestKeys instance;
  return instance;
}
#endif

// A wrong length and bytes that the crypto library rejects both give nothing, so callers see such
// a key as if its id were unknown.
std::optional<crypto::Ed25519PublicKey> keyFromBytes(crypto::ByteView bytes) {
  if (bytes.size() != crypto::kEd25519PublicKeySize) return std::nullopt;
  try {
    return crypto::Ed25519PublicKey::fromRaw(bytes);
  } catch (const crypto::CryptoError&) {
    return std::nullopt;
  }
}

}  // namespace

// Returns one entry per input in the same position; a text that does not decode leaves an empty
// entry there instead of shifting the others.
std::vector<RouterPubkey::Entry> RouterPubkey::decodeEntries(
    const std::vector<std::pair<std::string, std::string>>& texts) {
  std::vector<Entry> entries;
  entries.reserve(texts.size());
  for (const auto& [kid, text] : texts) {
    auto bytes = json::base64Decode(text);
    entries.push_back(bytes ? Entry(std::in_place, kid, std::move(*bytes)) : Entry());
  }
  return entries;
}

// Merges both lists, skipping empty entries. An id may occur once over both lists together, so an
// environment key can add to the production keys but not replace one.
RouterPubkey::Table RouterPubkey::buildTable(const std::vector<Entry>& production, const std::vector<Entry>& environment) {
  Table table;
  for (const auto* list : {&production, &environment}) {
    for (const auto& entry : *list) {
      if (!entry) continue;
      // emplace leaves an existing entry alone and returns false, which is how the repeat is
      // noticed.
      if (!table.emplace(entry->first, entry->second).second) {
        std::fprintf(stderr, "router key id \"%s\" is defined twice\n", entry->first.c_str());
        std::abort();
      }
    }
  }
  return table;
}

const std::vector<RouterPubkey::Entry>& RouterPubkey::productionEntries() {
  static const std::vector<Entry> entries = decodeEntries(kCompiledKeys);
  return entries;
}

const std::vector<RouterPubkey::Entry>& RouterPubkey::environmentEntries() {
#if TOLVANE_TESTING
  static const std::vector<Entry> entries = decodeEntries(testKeysFromEnvironment());
#else
  static const std::vector<Entry> entries;
#endif
  return entries;
}

const RouterPubkey::Table& RouterPubkey::trusted() {
  // Built once, on the first call, so a repeated id aborts the process at that moment.
  static const Table table = buildTable(productionEntries(), environmentEntries());
  return table;
}

std::optional<crypto::Ed25519PublicKey> RouterPubkey::resolve(std::string_view kid) {
  const Table& table = trusted();
  // A hit here is final: if the stored bytes do not form a key, the result is empty and the test
  // keys are not consulted.
  if (auto it = table.find(kid); it != table.end()) return keyFromBytes(it->second);
#if TOLVANE_TESTING
  TestKeys& test = testKeys();
  std::shared_lock lock(test.mutex);
  if (auto it = test.keys.find(kid); it != test.keys.end()) return keyFromBytes(it->second);
#endif
  return std::nullopt;
}

#if TOLVANE_TESTING
// Refuses to shadow a trusted id, but adding the same test id again replaces its key. The length
// is not checked here, so a key of the wrong size is stored and later resolves to nothing.
void RouterPubkey::addTestKey(const std::string& kid, crypto::ByteView publicKey) {
  if (trusted().count(kid) != 0) {
    std::fprintf(stderr, "test router key id \"%s\" repeats a trusted key id\n", kid.c_str());
    std::abort();
  }
  TestKeys& test = testKeys();
  std::unique_lock lock(test.mutex);
  test.keys[kid] = crypto::Bytes(publicKey.begin(), publicKey.end());
}
#endif

}  // namespace tolvane
