#include "app/ui/desktop_app.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "app/ui/desktop_shell.h"
#include "app/ui/single_instance.h"
#include "platform/defaults/defaults.h"

namespace tolvane {

std::string defaultInstanceName() {
  // A private runtime folder when the session has one; the socket is the
  // user's own either way (owner-only access).
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  const std::string base = runtime.isEmpty() ? QDir::tempPath().toStdString() : runtime.toStdString();
  return base + "/tolvane-" + std::to_string(getuid()) + ".instance";
}

namespace {

// Reaches the shell from other threads while it exists; closed before it goes.
struct ShellGate {
  std::mutex mutex;
  DesktopShell* shell = nullptr;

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

}  // namespace

int runDesktopApp(int argc, char** argv, DesktopAppHooks hooks) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Tolvane"));
  app.setDesktopFileName(QStringLiteral("tolvane"));
  // The app keeps earning from the tray after its window closes.
  app.setQuitOnLastWindowClosed(false);

  QStringList links;
  for (const auto& argument : app.arguments().mid(1)) {
    if (SingleInstance::isForwardable(argument)) links << argument;
  }
  const QString name = QString::fromStdString(hooks.instanceName.empty() ? defaultInstanceName() : hooks.instanceName);
  SingleInstance instance;
  if (!instance.listen(name)) {
    return SingleInstance::forward(name, links) ? 0 : 1;
  }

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
    hooks.attachWindows(std::move(windows));
  }
  for (const auto& link : links) shell.handleUrl(link);
  shell.showMainWindow(AppRouter::Page::dashboard);
  const int status = app.exec();
  gate->close();
  return status;
}

}  // namespace tolvane
