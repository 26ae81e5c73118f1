/*
 * Keeps result frames in a small persisted list until they are acknowledged, cancelled or expired.
 * Construction decodes, checks and prunes the stored list; enqueue() and merge() first drop
 * expired entries, then add within the limits on frame size, entry count and total bytes. Task id
 * and generation together identify an entry. Additions and removals go through StoredList, so a
 * save that throws leaves the list as it was before that step. The caller passes in the time, and
 * an entry whose expiry equals it counts as expired.
 */
#include "app/Capability/terminal_delivery_outbox.h"

#include <algorithm>

#include "app/Capability/outbox_entry_json.h"
#include "app/Capability/stored_list_json.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

using Failure = TerminalDeliveryOutbox::Failure;
using Entry = TerminalDeliveryOutbox::Entry;

const char* failureName(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::invalidFrame: return "invalidFrame";
    case Failure::Kind::capacity: return "capacity";
    case Failure::Kind::conflictingTerminal: return "conflictingTerminal";
    case Failure::Kind::invalidSnapshot: return "invalidSnapshot";
  }
  return "unknown";
}

// The stored form counts seconds since 1970 as a JSON number.
double storedSeconds(exec::WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// Times past what the in-memory clock can hold (about ±292 years around 1970)
// are held at its edge: an entry dated that far ahead is clamped on load and
// one that far back has expired, as with the exact value.
exec::WallTime fromStoredSeconds(double seconds) {
  // 9.0e9 s is about 285 years, just inside that range. The clamp must come before the cast,
  // because converting a double to an integer type that cannot hold it is undefined.
  constexpr double kEdge = 9.0e9;
  seconds = std::clamp(seconds, -kEdge, kEdge);
  return exec::WallTime(std::chrono::duration_cast<exec::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

std::size_t totalFrameBytes(const std::vector<Entry>& entries) {
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.frame.size();
  return total;
}

}  // namespace

json::Json outboxEntryToJson(const TerminalDeliveryOutbox::Entry& entry) {
  json::Json object = json::Json::object();
  object["taskId"] = entry.taskId;
  object["deliveryGeneration"] = entry.deliveryGeneration;
  object["expiresAt"] = storedSeconds(entry.expiresAt);
  object["frame"] = json::base64Encode(entry.frame);
  return object;
}

// Fields are read by name and unusable ones throw JsonError. The limits on id, generation and
// frame size are left to the constructor.
TerminalDeliveryOutbox::Entry outboxEntryFromJson(const json::Json& item) {
  Entry entry;
  entry.taskId = json::requireString(item, "taskId");
  entry.deliveryGeneration = json::requireInt<std::int64_t>(item, "deliveryGeneration");
  entry.expiresAt = fromStoredSeconds(json::requireDouble(item, "expiresAt"));
  auto frame = json::base64Decode(json::requireString(item, "frame"));
  if (!frame) throw json::JsonError(json::JsonError::Kind::wrongType, "frame", "frame is not base64");
  entry.frame = std::move(*frame);
  return entry;
}

// The enumerator's number becomes the error code, so reordering Kind changes the codes.
TerminalDeliveryOutbox::Failure::Failure(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), failureName(kind)), kind_(kind) {}

TerminalDeliveryOutbox::Bytes TerminalDeliveryOutbox::encode(const std::vector<Entry>& entries) {
  return encodeJsonList(entries, &outboxEntryToJson);
}

std::vector<Entry> TerminalDeliveryOutbox::decode(const Bytes& bytes) {
  return decodeJsonList<Entry>(bytes, &outboxEntryFromJson);
}

TerminalDeliveryOutbox::TerminalDeliveryOutbox(Persistence persistence, exec::WallTime now)
    : list_(std::move(persistence), &encode) {
  std::vector<Entry> stored;
  if (auto bytes = list_.loadStored()) stored = decode(*bytes);

  // The limits are checked before expired entries are dropped, so 33 stored entries are refused
  // even if some have expired.
  if (stored.size() > kMaximumEntries || totalFrameBytes(stored) > kMaximumTotalFrameBytes) {
    throw Failure(Failure::Kind::invalidSnapshot);
  }
  for (const auto& entry : stored) {
    if (entry.taskId.empty() || entry.deliveryGeneration < 0 ||
        entry.frame.empty() || entry.frame.size() > kMaximumFrameBytes) {
      throw Failure(Failure::Kind::invalidSnapshot);
    }
  }
  // An expiry further ahead than one lifetime means the wall clock was stepped
  // back since the entry was stored. Refusing the list would strand exactly the
  // results the outbox keeps, so such an entry gets one full lifetime from now.
  const exec::WallTime latestExpiry = now + kLifetime;
  bool changed = false;
  std::vector<Entry> kept;
  for (auto& entry : stored) {
    if (!(now < entry.expiresAt)) {
      changed = true;
      continue;
    }
    // If the clock went back 100 s just after storing, the entry appears to have 400 s left and is
    // cut to 300 s.
    if (entry.expiresAt > latestExpiry) {
      entry.expiresAt = latestExpiry;
      changed = true;
    }
    kept.push_back(std::move(entry));
  }
  if (changed) {
    list_.commit(std::move(kept));
  } else {
    // Nothing differs from what is stored, so the list is taken over without a save.
    list_.hold(std::move(kept));
  }
}

// Adds one frame, or does nothing when the same frame is already held for this task and
// generation; such a repeat does not extend the expiry. invalidFrame is thrown before anything
// changes, but the later failures can follow a saved removal of expired entries.
void TerminalDeliveryOutbox::enqueue(const std::string& taskId, std::int64_t generation, const Bytes& frame,
                                     exec::WallTime now) {
  if (taskId.empty() || generation < 0 || frame.empty() || frame.size() > kMaximumFrameBytes) {
    throw Failure(Failure::Kind::invalidFrame);
  }
  // Expiring first means that a dead entry neither takes up room nor conflicts with a new frame
  // for its key.
  expire(now);
  // This search precedes the capacity check, so repeating a held frame succeeds even when the list
  // is full.
  for (const auto& entry : list_.entries()) {
    if (entry.taskId == taskId && entry.deliveryGeneration == generation) {
      if (entry.frame == frame) return;
      throw Failure(Failure::Kind::conflictingTerminal);
    }
  }
  if (list_.entries().size() >= kMaximumEntries ||
      totalFrameBytes(list_.entries()) + frame.size() > kMaximumTotalFrameBytes) {
    throw Failure(Failure::Kind::capacity);
  }
  std::vector<Entry> next = list_.entries();
  next.push_back(Entry{taskId, generation, now + kLifetime, frame});
  list_.commit(std::move(next));
}

// Builds the result in a copy and saves it once at the end. Unlike enqueue(), it skips an entry
// that is invalid, expired or without room instead of throwing.
std::size_t TerminalDeliveryOutbox::merge(const std::vector<Entry>& entries, exec::WallTime now) {
  expire(now);
  std::vector<Entry> next = list_.entries();
  std::size_t held = 0;
  for (Entry entry : entries) {
    if (entry.taskId.empty() || entry.deliveryGeneration < 0 || entry.frame.empty() ||
        entry.frame.size() > kMaximumFrameBytes || !(now < entry.expiresAt))
      continue;
    const auto same = std::find_if(next.begin(), next.end(), [&](const Entry& e) {
      return e.taskId == entry.taskId && e.deliveryGeneration == entry.deliveryGeneration;
    });
    if (same != next.end()) {
      ++held;  // the same outcome, or a newer one for the same delivery: keep what is held
      continue;
    }
    // Goes on rather than stopping, since a later, smaller entry may still fit the byte budget.
    if (next.size() >= kMaximumEntries || totalFrameBytes(next) + entry.frame.size() > kMaximumTotalFrameBytes) continue;
    entry.expiresAt = std::min(entry.expiresAt, now + kLifetime);
    next.push_back(std::move(entry));
    ++held;
  }
  // `next` only ever grows after the copy, so an equal size means nothing was added.
  if (next.size() != list_.entries().size()) list_.commit(std::move(next));
  return held;
}

void TerminalDeliveryOutbox::expire(exec::WallTime now) {
  list_.removeIf([&](const Entry& e) { return !(e.expiresAt > now); });
}

// An unsigned ack or another outcome leaves the entry in place, to be retried until it expires.
void TerminalDeliveryOutbox::acknowledge(const std::string& taskId, std::int64_t generation,
                                         const std::string& outcome, bool isSigned) {
  if (!isSigned || (outcome != "committed" && outcome != "rejected")) return;
  list_.removeIf([&](const Entry& e) { return e.taskId == taskId && e.deliveryGeneration == generation; });
}

// Removes all generations of the task, where acknowledge() removes one.
void TerminalDeliveryOutbox::cancel(const std::string& taskId, bool isSigned) {
  if (!isSigned) return;
  list_.removeIf([&](const Entry& e) { return e.taskId == taskId; });
}

// Filters without removing: expired entries stay in the list until a call that runs expire().
std::vector<Entry> TerminalDeliveryOutbox::framesForRetry(exec::WallTime now) const {
  std::vector<Entry> live;
  for (const auto& entry : list_.entries()) {
    if (entry.expiresAt > now) live.push_back(entry);
  }
  return live;
}

bool TerminalDeliveryOutbox::contains(const std::string& taskId, std::int64_t generation) const {
  return std::any_of(list_.entries().begin(), list_.entries().end(),
                     [&](const Entry& e) { return e.taskId == taskId && e.deliveryGeneration == generation; });
}

// StoredList clears memory before it calls the persistence, so if that throws, this list is empty
// while the stored bytes may remain.
void TerminalDeliveryOutbox::purge() { list_.purge(); }

}  // namespace tolvane
