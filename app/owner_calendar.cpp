/*
 * Converts instants to civil dates, and moves them by calendar days, through an ICU Gregorian
 * calendar bound to one zone. Both factories end in adopt(), which hands the zone to the calendar.
 * Reading parts and adding days each load the instant into that one mutable calendar, so they hold
 * the mutex throughout; dayKey() goes through parts() and must not lock the mutex itself. ICU
 * errors come back as null or an empty optional.
 */
#include "app/owner_calendar.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

namespace tolvane {

struct OwnerCalendar::Engine {
  std::unique_ptr<icu::Calendar> calendar;
};

namespace {

using Millis = std::chrono::duration<double, std::milli>;

// ICU counts time in milliseconds since the epoch as a double, so the cast keeps fractions of a
// millisecond.
UDate toUDate(exec::WallTime at) { return std::chrono::duration_cast<Millis>(at.time_since_epoch()).count(); }

exec::WallTime fromUDate(UDate millis) {
  return exec::WallTime(std::chrono::duration_cast<exec::WallTime::duration>(Millis(millis)));
}

}  // namespace

OwnerCalendar::OwnerCalendar(std::unique_ptr<Engine> engine, std::string zone)
    : engine_(std::move(engine)), zone_(std::move(zone)) {}

// Defined here because the unique_ptr can delete an Engine only where its type is complete.
OwnerCalendar::~OwnerCalendar() = default;

std::shared_ptr<const OwnerCalendar> OwnerCalendar::adopt(void* adoptedZone, std::string name) {
  UErrorCode status = U_ZERO_ERROR;
  // Gregorian whatever the locale: record keys and tariff tables are in
  // Gregorian months. The calendar owns the zone from here on.
  auto calendar =
      std::make_unique<icu::GregorianCalendar>(static_cast<icu::TimeZone*>(adoptedZone), icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return nullptr;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<const OwnerCalendar>(
      new OwnerCalendar(std::make_unique<Engine>(Engine{std::move(calendar)}), std::move(name)));
}

std::shared_ptr<const OwnerCalendar> OwnerCalendar::current() {
  // Read afresh each time: the owner may have changed zones since.
  icu::TimeZone* zone = icu::TimeZone::detectHostTimeZone();
  // The name is read before adopt(), because the zone belongs to the calendar afterwards.
  icu::UnicodeString id;
  zone->getID(id);
  std::string name;
  id.toUTF8String(name);
  if (auto made = adopt(zone, name)) return made;
  return inZone("UTC");
}

std::shared_ptr<const OwnerCalendar> OwnerCalendar::inZone(std::string_view name) {
  const icu::UnicodeString id =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(id);
  // ICU answers an unknown name with a placeholder zone that behaves like GMT, not with null.
  // Without this check a misspelled zone would quietly give GMT dates. Nothing has adopted the
  // zone yet, so it is deleted here.
  if (*zone == icu::TimeZone::getUnknown()) {
    delete zone;
    return nullptr;
  }
  return adopt(zone, std::string(name));
}

std::optional<OwnerCalendar::Parts> OwnerCalendar::parts(exec::WallTime at) const {
  std::lock_guard lock(mutex_);
  icu::Calendar& calendar = *engine_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(toUDate(at), status);
  Parts out;
  // The plain year field counts within an era; the extended year runs on through zero, so 1 BC is
  // 0.
  out.year = calendar.get(UCAL_EXTENDED_YEAR, status);
  // ICU numbers January 0.
  out.month = calendar.get(UCAL_MONTH, status) + 1;
  out.day = calendar.get(UCAL_DATE, status);
  out.hour = calendar.get(UCAL_HOUR_OF_DAY, status);
  out.weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
  // ICU calls do nothing once the status holds a failure, so one check after the last call covers
  // them all.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<exec::WallTime> OwnerCalendar::addingDays(exec::WallTime at, int days) const {
  std::lock_guard lock(mutex_);
  icu::Calendar& calendar = *engine_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(toUDate(at), status);
  calendar.add(UCAL_DATE, days, status);
  const UDate moved = calendar.getTime(status);
  if (U_FAILURE(status) || !std::isfinite(moved)) return std::nullopt;
  return fromUDate(moved);
}

std::optional<std::string> OwnerCalendar::dayKey(exec::WallTime at) const {
  const auto p = parts(at);
  // Text order matches date order only with four digits: "10000-01-01" would sort before
  // "9999-12-31".
  if (!p || p->year < 0 || p->year > 9999) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", p->year, p->month, p->day);
  return std::string(text);
}

}  // namespace tolvane
