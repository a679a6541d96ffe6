#include "ui/engine/EngineSession.h"

#include <QDebug>
#include <QFile>

namespace qs::ui {

namespace {

// A session is 36 characters; anything much longer is not one.
constexpr qint64 kSessionFileLimit = 1024;

} // namespace

QByteArray readEngineSession(const QString& path, bool groupMayRead) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "No engine session in" << path << ":" << file.errorString();
        return {};
    }
    // Wider rights mean that anyone on this computer can drive the engine.
    const auto permissions = file.permissions();
    const bool othersRead = permissions & (QFileDevice::ReadOther | QFileDevice::WriteOther);
    const bool groupRead = permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup);
    if (othersRead || (!groupMayRead && groupRead)) {
        qWarning() << "The engine session file" << path << "is readable by other users";
    }
    return file.read(kSessionFileLimit).trimmed();
}

} // namespace qs::ui
