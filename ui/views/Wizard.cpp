/*
 * Converts paths between the forms that the wizard and its dialogs use, and decides whether the
 * folder page may go on. setFolderPath() goes through uniformFolderPath(), so
 * folderNextEnabledChanged comes before the new path is stored and announced.
 */
#include "ui/views/Wizard.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace qs::ui {

Wizard* Wizard::instance() {
    static Wizard* const wizard = new Wizard;
    return wizard;
}

void Wizard::setApplicationQuitting(bool quitting) {
    applicationQuitting_ = quitting;
    emit applicationQuittingPropertyChanged();
}

void Wizard::setFolderPath(const QString& path) {
    folderPath_ = uniformFolderPath(path);
    emit folderPathPropertyChanged();
}

QString Wizard::dialogStartUrl(const QString& shownPath) {
    QString path = shownPath.startsWith(QLatin1String("file:")) ? QUrl(shownPath).toLocalFile() : shownPath;
    QFileInfo info(QDir::cleanPath(QDir::fromNativeSeparators(path)));
    // Climbs until a folder exists: /home/a/x/y with only /home/a present takes two steps.
    // Relative paths skip the loop, and isRoot() ends it where no parent is left.
    while (!path.isEmpty() && info.isAbsolute() && !info.isDir() && !info.isRoot()) {
        info = QFileInfo(info.absolutePath());
    }
    const QString folder = !path.isEmpty() && info.isAbsolute() && info.isDir() ? info.absoluteFilePath() : QDir::homePath();
    return QUrl::fromLocalFile(folder).toString();
}

QString Wizard::uniformFolderPath(QString path) {
    qDebug() << "Folder path changed" << path;
    if (path.startsWith(QLatin1String("file:/"))) {
        path = QUrl(path).toLocalFile();
    }
    path = QDir::toNativeSeparators(path);
    const QFileInfo folder(path);
    folderNextEnabled_ = !path.isEmpty() && folder.isDir() && folder.isWritable();
    emit folderNextEnabledChanged();
    return path;
}

} // namespace qs::ui
