// The desktop program's entry point.
#include "ui/Branding.h"
#include "ui/ServiceControl.h"
#include "ui/UiLog.h"
#include "ui/UiSettings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstring>
#include <memory>

namespace {

// The argument that makes this run the elevated service-control copy.
constexpr const char* kServiceControlArgument = "service";

// Branding, data folder and log: what every kind of launch needs first.
void prepareProcess() {
    qs::ui::loadBranding();
    QCoreApplication::setApplicationName(qs::ui::branding().appname);
    QCoreApplication::setOrganizationName(qs::ui::branding().manufacturerName);
    QDir().mkpath(qs::ui::appDataDir());
    qs::ui::installLogHandler(QStringLiteral("ui"));
}

} // namespace

int main(int argc, char* argv[]) {
    // The elevated copy runs without a desktop session (pkexec clears the environment): it opens
    // no window, so it needs no display either.
    if (argc >= 2 && std::strcmp(argv[1], kServiceControlArgument) == 0) {
        QCoreApplication app(argc, argv);
        prepareProcess();
        qInfo("Auxillary launch for service control");
        qs::ui::handleServiceControlLaunch(QCoreApplication::arguments());
        return 0;
    }

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(QS_VERSION));
    prepareProcess();
    return 0;
}
