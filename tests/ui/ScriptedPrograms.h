#pragma once
// Small shell scripts standing in for the programs the desktop program runs (the engine, gio, its
// own restarted copy), and what they leave behind.

#include "UiTestSupport.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace qs::ui::test {

/// Writes an executable shell script: "#!/bin/sh", then DIR as the script's folder, then the body.
inline void writeScript(const QString& path, const QByteArray& body) {
    writeFile(path, "#!/bin/sh\nDIR=\"$(dirname \"$0\")\"\n" + body);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

/// The file's non-empty lines.
inline QStringList linesOf(const QString& path) {
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace qs::ui::test
