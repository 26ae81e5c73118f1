#pragma once

#include <string>

namespace tolvane {

// Where notification requests go (the desktop's notification server).
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Whether the system lets this app show notifications now.
  virtual bool authorized() = 0;
  // Shows one notification at once; a request whose identifier is still shown
  // replaces it. True when the system accepted it.
  virtual bool add(const std::string& identifier, const std::string& title, const std::string& body) = 0;
};

}  // namespace tolvane
