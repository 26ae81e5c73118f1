#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/headless_provider.h"
#include "app/program_entry.h"
#if TOLVANE_DESKTOP_APP
#include "app/desktop_start.h"
#endif

namespace {

// The self-tests by the names the help lists, wrapped to the help's width.
std::string listedSelfTests() {
  std::string text = "Self-tests:";
  std::size_t lineStart = 0;
  const auto names = tolvane::ProgramEntry::listedSwitches();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string word = " " + std::string(names[i]);
    if (names[i] == "--selftest-runners") word += " [--runtimes a,b ...]";
    word += i + 1 < names.size() ? "," : ".\n";
    if (text.size() - lineStart + word.size() > 100) {
      text += "\n";
      lineStart = text.size();
      word.erase(0, 1);
    }
    text += word;
  }
  return text;
}

void printHelp() {
  std::printf(
      "Tolvane %s: turns this computer into a provider of on-device compute.\n\n"
      "usage: tolvane [tolvane://LINK]     start the app (window and tray icon); a link goes to the running app\n"
      "       tolvane --hidden             start in the tray only (how the login item starts it)\n"
      "%s"
      "       tolvane --selftest-NAME      run one check of this installation and exit with its verdict\n"
      "       tolvane --version            print the version\n"
      "       tolvane --help               print this text\n\n"
      "%s"
      "The log is kept under $XDG_STATE_HOME/tolvane/logs/.\n",
      TOLVANE_VERSION, tolvane::headlessUsage().replace(0, 7, "       ").c_str(), listedSelfTests().c_str());
}

// The first argument the app's window does not take, if any: links,
// --hidden and (test builds) --dev-coordinator FILE. Single-dash arguments are
// Qt's own (-platform, -style, ...). Self-test switches never get here.
const std::string* unknownWindowArgument(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--hidden" || argument.rfind("tolvane://", 0) == 0) continue;
#if TOLVANE_TESTING
    if (argument == "--dev-coordinator" && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
#endif
    if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-') continue;
    return &argument;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto has = [&](const char* name) { return std::find(arguments.begin(), arguments.end(), name) != arguments.end(); };
  // Neither needs a display, a session or a bus.
  if (has("--version")) {
    std::printf("Tolvane %s\n", TOLVANE_VERSION);
    return 0;
  }
  if (has("--help")) {
    printHelp();
    return 0;
  }
  // The session bus is used only when the session names one: without it the
  // bus libraries would start a bus (and a keyring on it) of their own that
  // outlives the app. The address below is one no library can reach.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus == nullptr || bus[0] == '\0') {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  // Self-test switches first; without one, the app: headless when asked, else the desktop windows.
  return tolvane::ProgramEntry::run(arguments, [&] {
    if (has("--headless")) return tolvane::runHeadlessProvider(argc, argv);
    // A mistyped switch must not open the window as if nothing was said.
    if (const std::string* unknown = unknownWindowArgument(arguments)) {
      std::fprintf(stderr, "tolvane: unknown option %s; tolvane --help lists them\n", unknown->c_str());
      return 1;
    }
#if TOLVANE_DESKTOP_APP
    return tolvane::DesktopStart::run(argc, argv);
#else
    std::printf("Tolvane %s: this build has no window (Qt 6 was not found); start the provider with --headless.\n",
                TOLVANE_VERSION);
    return 0;
#endif
  });
}
