/*
 * Keeps the list of disabled lanes in the settings store and answers whether a lane is still
 * inside its window. Each operation takes the lock, loads the whole list, changes its copy and
 * writes it back, so nothing but the generation counter is held in memory between calls. Elapsed
 * entries are dropped when isDisabled meets one or when expireElapsed sweeps the list. The counter
 * moves after each such change, even when the save failed.
 */
#include "app/Capability/lane_availability.h"

#include <algorithm>

#include "app/bundle_identity.h"
#include "platform/defaults/defaults.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

const log::Logger& laneLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "LaneAvailability");
  return instance;
}

// 2001-01-01T00:00:00Z, the origin of stored dates.
constexpr std::chrono::seconds kReferenceDate{978'307'200};

// A wall time of 978,307,300 seconds since 1970 becomes 100.0.
double sinceReferenceDate(exec::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch() - kReferenceDate).count();
}

// The inverse of sinceReferenceDate; the cast cuts off whatever is finer than the clock's own
// tick.
exec::WallTime fromReferenceDate(double seconds) {
  return exec::WallTime(std::chrono::duration_cast<exec::WallTime::duration>(
      kReferenceDate + std::chrono::duration<double>(seconds)));
}

}  // namespace

LaneAvailability::LaneAvailability(defaults::Defaults& store, std::shared_ptr<const exec::Clock> clock)
    : store_(store), clock_(std::move(clock)) {}

defaults::Bytes LaneAvailability::encode(const List& list) {
  json::Json object = json::Json::object();
  for (const auto& [id, entry] : list) {
    object[id] = json::Json{{"runtimeId", entry.runtimeId},
                            {"reason", entry.reason},
                            {"disabledAt", sinceReferenceDate(entry.disabledAt)}};
  }
  const std::string text = json::dump(object);
  return defaults::Bytes(text.begin(), text.end());
}

// All or nothing: one malformed entry empties the whole result, so the lanes listed beside it
// count as enabled too.
LaneAvailability::List LaneAvailability::decode(const defaults::Bytes& bytes) {
  List list;
  try {
    const json::Json object = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!object.is_object()) return {};
    for (const auto& [id, value] : object.items()) {
      if (!value.is_object()) return {};
      const auto& disabledAt = value.at("disabledAt");
      if (!disabledAt.is_number()) return {};
      // Lookups go by the object's key; the runtimeId inside the value is carried along and not
      // compared with it.
      list[id] = Entry{value.at("runtimeId").get<std::string>(), value.at("reason").get<std::string>(),
                       fromReferenceDate(disabledAt.get<double>())};
    }
  } catch (const std::exception&) {
    return {};
  }
  return list;
}

LaneAvailability::List LaneAvailability::load() const {
  auto bytes = store_.data(kKey);
  return bytes ? decode(*bytes) : List{};
}

void LaneAvailability::save(const List& list) {
  try {
    store_.set(kKey, encode(list));
  } catch (const std::exception& error) {
    // The change stays in effect for this call; the stored list is left as it was.
    laneLog().error("lane list could not be saved: {}", error.what());
  }
}

// More than a query: finding an elapsed entry removes it, saves the list and moves the generation.
// With a window of 21,600 seconds, an entry aged 21,599 is still disabled and one aged 21,600 is
// back.
bool LaneAvailability::isDisabled(const std::string& runtimeId) {
  std::lock_guard lock(mutex_);
  List list = load();
  auto it = list.find(runtimeId);
  if (it == list.end()) return false;
  if (inWindow(it->second, clock_->wallNow())) return true;
  list.erase(it);
  save(list);
  ++generation_;
  laneLog().info("lane re-probe window elapsed, re-advertising {}", runtimeId);
  return false;
}

void LaneAvailability::disable(const std::string& runtimeId, const std::string& reason) {
  std::lock_guard lock(mutex_);
  List list = load();
  // An elapsed entry that nothing has dropped yet also counts as present, so the call changes
  // nothing then.
  if (list.contains(runtimeId)) return;
  list[runtimeId] = Entry{runtimeId, reason, clock_->wallNow()};
  save(list);
  ++generation_;
  laneLog().error("lane disabled locally: {} \u2014 {}", runtimeId, reason);
}

void LaneAvailability::clear(const std::string& runtimeId) {
  std::lock_guard lock(mutex_);
  List list = load();
  if (list.erase(runtimeId) == 0) return;
  save(list);
  ++generation_;
  laneLog().info("lane re-enabled: {}", runtimeId);
}

std::vector<LaneAvailability::Entry> LaneAvailability::active() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->wallNow();
  std::vector<Entry> entries;
  // load returns a fresh copy, so moving entries out of it leaves the stored list alone.
  for (auto& [id, entry] : load()) {
    if (inWindow(entry, now)) entries.push_back(std::move(entry));
  }
  // The map yields entries by id, and the stable sort keeps that order among lanes disabled at the
  // same moment.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.disabledAt > b.disabledAt; });
  return entries;
}

void LaneAvailability::expireElapsed() {
  std::lock_guard lock(mutex_);
  List list = load();
  if (list.empty()) return;
  const auto now = clock_->wallNow();
  // However many entries go, there is one save and one step of the generation.
  const std::size_t dropped = std::erase_if(list, [&](const auto& item) { return !inWindow(item.second, now); });
  if (dropped == 0) return;
  save(list);
  ++generation_;
  laneLog().info("lane re-probe window elapsed for {} lane(s)", dropped);
}

}  // namespace tolvane
