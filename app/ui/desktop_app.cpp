#include "app/ui/desktop_app.h"

#include <unistd.h>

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
  for (const auto& link : links) shell.handleUrl(link);
  shell.showMainWindow(AppRouter::Page::dashboard);
  return app.exec();
}

}  // namespace tolvane
