/*
 * Takes a process from its arguments to its exit status. It first tries to listen under the
 * instance name; a process that cannot do so forwards its links and ends before any hooks or
 * windows are built. Otherwise the hooks are made, the shell is built on them, and signals,
 * forwarded links and calls from other threads are all led into the one event loop. Those outside
 * calls share a gate that points at the shell and is closed after the loop ends, while the shell
 * still exists.
 */
#include "app/ui/desktop_app.h"
#include "app/ui/toasts.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/ui/desktop_shell.h"
#include "app/ui/main_window_view.h"
#include "app/ui/single_instance.h"
#include "platform/defaults/defaults.h"
#include "platform/files/xdg_folders.h"

namespace tolvane {

std::string defaultInstanceName() {
  // In the user's private runtime folder (a 0700 folder of our own when the
  // session has none), never in a shared one.
  return (files::privateRuntimeFolder() / "app.instance").string();
}

namespace {

// Reaches the shell from other threads while it exists; closed before it goes.
struct ShellGate {
  std::mutex mutex;
  DesktopShell* shell = nullptr;

  // Posts the action to the shell's thread and returns without waiting. The lock covers just the
  // check and the posting, so an action runs without it and may itself queue another. Once the
  // gate is closed, actions are dropped silently.
  void queue(std::function<void(DesktopShell&)> action) {
    std::lock_guard lock(mutex);
    if (!shell) return;
    QMetaObject::invokeMethod(
        shell, [target = shell, action = std::move(action)] { action(*target); }, Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(mutex);
    shell = nullptr;
  }
};

// SIGTERM and SIGINT reach the event loop through a socket pair: the handler
// only writes one byte, which is all a signal handler may safely do.
class QuitOnSignals {
 public:
  QuitOnSignals() {
    // On failure the signals keep their earlier handling, and the null notifier_ tells the
    // destructor that there is nothing to undo.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
    // Set before the handlers are installed, so that the first signal already finds a descriptor
    // to write to.
    writeEnd() = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      char byte = 0;
      // Empties the socket, or the notifier would fire again for leftover bytes. The read end is
      // non-blocking, so the loop stops once nothing is left: three signals in a row leave three
      // bytes but lead to one quit.
      while (::read(fds_[0], &byte, 1) > 0) {
      }
      QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = &QuitOnSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm_);
    ::sigaction(SIGINT, &action, &previousInt_);
  }
  // Undoes the setup in reverse: the old handlers return first so that no new signal reaches
  // handle(), and the notifier goes before the descriptor it watches is closed.
  ~QuitOnSignals() {
    if (!notifier_) return;
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    writeEnd() = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  // Static because a signal handler receives no object to work on; -1 means there is nowhere to
  // write.
  static int& writeEnd() {
    static int fd = -1;
    return fd;
  }
  static void handle(int) {
    // The write may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    const char byte = 1;
    if (writeEnd() >= 0) {
      // A full pipe already holds a quit request.
      [[maybe_unused]] const ssize_t written = ::write(writeEnd(), &byte, 1);
    }
    errno = saved;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
};

}  // namespace

int runDesktopApp(int argc, char** argv, DesktopAppHooks hooks) {
  // Copied because the lambda below moves from hooks, which leaves its strings unspecified.
  const std::string name = hooks.instanceName;
  return runDesktopApp(argc, argv, name, [&hooks]() -> std::optional<DesktopAppHooks> { return std::move(hooks); });
}

int runDesktopApp(int argc, char** argv, const std::string& instanceName,
                  const std::function<std::optional<DesktopAppHooks>()>& makeHooks) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Tolvane"));
  app.setDesktopFileName(QStringLiteral("tolvane"));
  // The app keeps earning from the tray after its window closes.
  app.setQuitOnLastWindowClosed(false);

  QStringList links;
  for (const auto& argument : app.arguments().mid(1)) {
    if (SingleInstance::isForwardable(argument)) links << argument;
  }
  QString name;
  try {
    name = QString::fromStdString(instanceName.empty() ? defaultInstanceName() : instanceName);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane: %s\n", error.what());
    return 1;
  }
  SingleInstance instance;
  if (!instance.listen(name)) {
    return SingleInstance::forward(name, links) ? 0 : 1;
  }
  std::optional<DesktopAppHooks> made =
      makeHooks ? makeHooks() : std::optional<DesktopAppHooks>(DesktopAppHooks{.clock = exec::systemClock()});
  if (!made) return 1;
  DesktopAppHooks& hooks = *made;
  // Declared before the shell, so it outlives it. A signal during startup leaves its byte in the
  // socket until an event loop reads it.
  QuitOnSignals quitOnSignals;

  if (!hooks.openExternalUrl) {
    hooks.openExternalUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  }
  defaults::Defaults& settings = hooks.settings ? *hooks.settings : defaults::Defaults::standard();
  DesktopShell shell(hooks, settings);
  QObject::connect(&instance, &SingleInstance::urlReceived, &shell, [&shell](const QString& url) { shell.handleUrl(url); });
  // Starting the app again re-opens it: the window comes back even without a tray.
  QObject::connect(&instance, &SingleInstance::activationRequested, &shell,
                   [&shell] { shell.showMainWindow(AppRouter::Page::dashboard); });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &shell, [&hooks](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && hooks.becameActive) hooks.becameActive();
  });
  // Shared ownership lets the callbacks handed out below outlive this function; they then find a
  // closed gate instead of a dangling shell.
  auto gate = std::make_shared<ShellGate>();
  gate->shell = &shell;
  if (hooks.attachWindows) {
    DesktopWindows windows;
    windows.refresh = [gate] { gate->queue([](DesktopShell& target) { target.refresh(); }); };
    windows.show = [gate](AppRouter::Page page) {
      gate->queue([page](DesktopShell& target) { target.showMainWindow(page); });
    };
    windows.onWindowsThread = [gate](std::function<void()> action) {
      gate->queue([action = std::move(action)](DesktopShell&) { action(); });
    };
    windows.notice = [gate](std::string title, std::string body, std::function<void()> otherwise) {
      gate->queue([title = std::move(title), body = std::move(body), otherwise = std::move(otherwise)](
                      DesktopShell& target) {
        // Checked when the action runs, not when the notice was requested, so an owner who
        // switches away in between gets the fallback.
        if (QGuiApplication::applicationState() != Qt::ApplicationActive) {
          if (otherwise) otherwise();
          return;
        }
        ui::Toast toast;
        toast.title = QString::fromStdString(title);
        toast.detail = QString::fromStdString(body);
        target.view().postToast(toast);
      });
    };
    hooks.attachWindows(std::move(windows));
  }
  for (const auto& link : links) shell.handleUrl(link);
  // The login item starts the app in the tray only; without a tray the
  // window is the way in.
  const bool hidden = app.arguments().contains(QStringLiteral("--hidden")) && QSystemTrayIcon::isSystemTrayAvailable();
  if (!hidden) shell.showMainWindow(AppRouter::Page::dashboard);
  const int status = app.exec();
  // Waits for a queue() call in progress, then turns later ones away before the shell is destroyed
  // on return.
  gate->close();
  return status;
}

}  // namespace tolvane
