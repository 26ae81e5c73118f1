#include "app/Security/nonce_record.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/exec/unix_milliseconds.h"
#include "platform/files/atomic_write.h"
#include "platform/json/record_mapping.h"

namespace tolvane {
namespace {

constexpr auto mapStoredNonce = [](auto& io, auto& r) {
  io.required("nonce", r.nonce);
  io.required("recorded_at_ms", r.recordedAtMs);
  io.required("keep_until_ms", r.keepUntilMs);
};

struct StoredNonce {
  std::string nonce;
  double recordedAtMs = 0;
  double keepUntilMs = 0;
  json::Json toJson() const { return record_mapping::encode(*this, mapStoredNonce); }
  static StoredNonce fromJson(const json::Json& j) { return record_mapping::decode<StoredNonce>(j, mapStoredNonce); }
};

struct StoredRecord {
  std::vector<StoredNonce> entries;
};

constexpr auto mapStoredRecord = [](auto& io, auto& r) { io.required("entries", r.entries); };

// The times a record holds are this program's own, after 1970 and before
// 2100: anything else is a damaged record, and a far-off one would overflow
// the time arithmetic (1.8e21 ms is past what a WallTime holds).
constexpr double kLatestStoredMs = 4'102'444'800'000.0;  // 2100-01-01

exec::WallTime storedTime(double ms) {
  if (!(ms >= 0 && ms <= kLatestStoredMs)) throw std::runtime_error("a stored time is out of range");
  return exec::wallTimeFromUnixMilliseconds(ms);
}

bool alive(const Envelope::NonceCache::Entry& entry, exec::WallTime now, std::chrono::milliseconds ttl) {
  // The same rule as the cache's own pruning: kept while younger than the ttl
  // or until its keep-until time, and kept when dated after `now`.
  return now - entry.recordedAt < ttl || now <= entry.keepUntil;
}

}  // namespace

Envelope::NonceCache NonceRecord::load(exec::WallTime now, std::chrono::milliseconds ttl) const {
  Envelope::NonceCache cache;
  cache.ttl = ttl;
  std::error_code error;
  const auto size = std::filesystem::file_size(file_, error);
  if (error) return cache;  // nothing stored yet
  try {
    if (size > kMaximumFileBytes) throw std::runtime_error("over the size cap");
    std::ifstream in(file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("unreadable");
    return decode(text, now, ttl);
  } catch (const std::exception&) {
    // Kept for a look, out of the way of the next save.
    std::filesystem::rename(file_, file_.string() + ".unreadable", error);
  }
  return cache;
}

Envelope::NonceCache NonceRecord::decode(std::string_view text, exec::WallTime now, std::chrono::milliseconds ttl) {
  Envelope::NonceCache cache;
  cache.ttl = ttl;
  const auto record = record_mapping::decode<StoredRecord>(json::parse(text), mapStoredRecord);
  if (record.entries.size() > kMaximumEntries) throw std::runtime_error("too many entries");
  for (const auto& stored : record.entries) {
    const Envelope::NonceCache::Entry entry{storedTime(stored.recordedAtMs), storedTime(stored.keepUntilMs)};
    if (alive(entry, now, ttl)) cache.seen[stored.nonce] = entry;
  }
  return cache;
}

void NonceRecord::save(const Envelope::NonceCache& cache, exec::WallTime now) const {
  StoredRecord record;
  record.entries.reserve(cache.seen.size());
  for (const auto& [nonce, entry] : cache.seen) {
    if (!alive(entry, now, cache.ttl)) continue;
    record.entries.push_back({nonce, exec::unixMilliseconds(entry.recordedAt), exec::unixMilliseconds(entry.keepUntil)});
  }
  // A record cut short could let a dropped nonce through: past the cap the
  // save fails instead, and the caller treats it as any write failure.
  if (record.entries.size() > kMaximumEntries)
    throw std::system_error(std::make_error_code(std::errc::file_too_large), "nonce record over its cap");
  const std::string text = record_mapping::encode(record, mapStoredRecord).dump();
  files::writeFileAtomically(file_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
}

}  // namespace tolvane
