/*
 * Reads and writes Tuning as a flat JSON object. Both directions walk kTuningFields, so a knob
 * added to that table is known to both. Values set in code are written unchecked, so text from
 * out-of-range values does not read back.
 */
#include "engine/model/tuning.h"

#include <cmath>

#include "engine/core/error.h"
#include "engine/core/json.h"

namespace nerrin {

Tuning tuning_from_json(const Json& value, Tuning defaults) {
  if (value.kind != Json::Kind::Object) fail("nerrin: tuning must be an object");
  Tuning tuning = defaults;
  for (const auto& [key, member] : value.object) {
    const TuningField* row = nullptr;
    for (const TuningField& f : kTuningFields)
      if (key == f.name) row = &f;
    if (row == nullptr) fail("nerrin: tuning: unknown field " + key);
    // NaN fails the equality; infinities fail the bounds below.
    if (member.kind != Json::Kind::Number || !(member.number == std::floor(member.number)))
      fail("nerrin: tuning: " + key + " must be an integer");
    // The bounds are tested on the double, before the cast: converting a value such as 1e300 to
    // int32 would be undefined.
    if (!(member.number >= row->min && member.number <= row->max))
      fail("nerrin: tuning: " + key + " must be in [" + std::to_string(row->min) + ", " + std::to_string(row->max) +
           "]");
    tuning.*(row->field) = static_cast<std::int32_t>(member.number);
  }
  return tuning;
}

std::string tuning_to_json(const Tuning& tuning) {
  std::string text = "{";
  for (const TuningField& f : kTuningFields) {
    // A length above 1 means a member already follows the opening brace.
    if (text.size() > 1) text += ',';
    text += '"';
    text += f.name;
    text += "\":" + std::to_string(tuning.*(f.field));
  }
  return text + "}";
}

}  // namespace nerrin
