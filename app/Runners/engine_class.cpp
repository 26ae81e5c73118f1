/*
 * Turns engine families into their raw text and back, and says how many tasks each one admits.
 */
#include "app/Runners/engine_class.h"

namespace tolvane {

std::string_view rawValue(EngineClass engine) {
  switch (engine) {
    case EngineClass::ane: return "ane";
    case EngineClass::gpu: return "gpu";
    case EngineClass::videoToolbox: return "videoToolbox";
    case EngineClass::cpu: return "cpu";
  }
  return "cpu";
}

std::optional<EngineClass> engineClassFromRaw(std::string_view raw) {
  // Candidates are compared through rawValue, so both directions share one table; a new engine
  // must be added to this list too.
  for (EngineClass engine : {EngineClass::ane, EngineClass::gpu, EngineClass::videoToolbox, EngineClass::cpu}) {
    if (rawValue(engine) == raw) return engine;
  }
  return std::nullopt;
}

int engineCapacity(EngineClass engine) { return engine == EngineClass::cpu ? 4 : 1; }

}  // namespace tolvane
