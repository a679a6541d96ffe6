#include "ui/UiPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qs::ui {

QString programDir()
{
    const QString overridden = qEnvironmentVariable("QS_UI_PROGRAM_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    if (QCoreApplication::instance())
        return QDir::cleanPath(QCoreApplication::applicationDirPath());
    // Before the application object exists: the kernel's link to this process's executable.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

} // namespace qs::ui
