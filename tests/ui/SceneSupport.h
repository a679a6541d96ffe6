#pragma once
// Shared helpers of the suites that load the desktop program's QML scene: a message recorder that
// turns every warning into a test failure, the scene's loading with the view objects registered,
// and the checks of what a person sees (texts complete and inside their window).

#include "tests/ui/UiTestSupport.h"
#include "ui/platform/Branding.h"
#include "ui/app/QmlSingletons.h"
#include "ui/platform/ServiceTab.h"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMutex>
#include <QQmlComponent>
#include <QSet>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include <memory>

namespace qs::ui::test {

/// Collects every warning, critical and fatal message of the process (QML's included) while the
/// suite runs; the messages still reach the previous handler.
class MessageRecorder {
public:
    static void install() {
        previous() = qInstallMessageHandler(&MessageRecorder::handle);
    }
    /// The recorded messages, emptied.
    static QStringList take() {
        QMutexLocker lock(&mutex());
        QStringList taken = messages();
        messages().clear();
        return taken;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // The offscreen platform says so of every raise(): a limit of the test platform.
        const bool platformNote = text.startsWith(QLatin1String("This plugin does not support"));
        if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && !platformNote) {
            QMutexLocker lock(&mutex());
            messages() << text;
        }
        if (previous()) {
            previous()(type, context, text);
        }
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static QStringList& messages() {
        static QStringList list;
        return list;
    }
    static QMutex& mutex() {
        static QMutex lock;
        return lock;
    }
};

/// Fails the current test when any warning was recorded since the last call.
inline void verifyNoMessages() {
    const QStringList messages = MessageRecorder::take();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
}

/// Registers the view objects (once) and loads qrc:/qml/main.qml into the engine. The scene is
/// drawn by Qt Quick's software renderer: the test machines need no OpenGL.
inline void loadScene(QQmlApplicationEngine& engine) {
    qputenv("QT_QUICK_BACKEND", "software");
    static ServiceTab* const serviceTab = [] {
        auto* tab = new ServiceTab;
        registerViewSingletons(tab);
        return tab;
    }();
    Q_UNUSED(serviceTab);
    engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
}

/// The start of a scene suite: the message recorder, the suite's own scratch and user folders
/// (returned), the branding, and the scene loaded into the engine.
inline QString startSceneSuite(const QString& name, QQmlApplicationEngine& engine) {
    MessageRecorder::install();
    const QString folder = freshFolder(name);
    isolateUserFolders(folder);
    loadBranding();
    loadScene(engine);
    return folder;
}

inline QObject* sceneRoot(QQmlApplicationEngine& engine) {
    return engine.rootObjects().isEmpty() ? nullptr : engine.rootObjects().constFirst();
}

inline QQuickWindow* sceneWindow(QQmlApplicationEngine& engine, const QString& name) {
    QObject* root = sceneRoot(engine);
    return root ? root->findChild<QQuickWindow*>(name) : nullptr;
}

template <typename T = QObject>
T* sceneObject(QObject* under, const QString& name) {
    return under ? under->findChild<T*>(name) : nullptr;
}

/// Shown texts of the window that are cut (elided, or lying partly outside the window); empty
/// when every text is whole. Texts hidden themselves or under a hidden item don't count.
inline QStringList cutTexts(QQuickWindow* window) {
    QStringList cut;
    const QRectF bounds(0, 0, window->width(), window->height());
    // The visual tree: a window's QML children are QObject children of the window, not of its items.
    QList<QQuickItem*> items;
    QList<QQuickItem*> open{window->contentItem()};
    while (!open.isEmpty()) {
        QQuickItem* next = open.takeLast();
        items << next;
        open << next->childItems();
    }
    for (QQuickItem* item : qAsConst(items)) {
        if (!item->inherits("QQuickText") || !item->isVisible() || item->width() <= 0) {
            continue;
        }
        const QString text = item->property("text").toString();
        if (text.isEmpty()) {
            continue;
        }
        // The ancestors must all be visible and opaque enough to show it.
        bool shown = true;
        for (QQuickItem* up = item; up; up = up->parentItem()) {
            shown = shown && up->isVisible() && up->opacity() > 0 && up->height() > 0;
        }
        if (!shown) {
            continue;
        }
        const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const bool truncated = item->property("truncated").toBool();
        const bool wider = item->property("contentWidth").toReal() > item->width() + 0.5 &&
                           item->property("wrapMode").toInt() == 0 && item->property("elide").toInt() == 0;
        if (truncated || wider || !bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(place)) {
            cut << QStringLiteral("%1 at %2,%3 %4x%5").arg(text).arg(place.x()).arg(place.y()).arg(place.width()).arg(place.height());
        }
    }
    return cut;
}

/// The texts a person sees in the window: shown text items whose ancestors are all shown.
inline QStringList shownTexts(QQuickWindow* window) {
    QStringList shown;
    QList<QQuickItem*> open{window->contentItem()};
    while (!open.isEmpty()) {
        QQuickItem* next = open.takeLast();
        open << next->childItems();
        if (!next->inherits("QQuickText")) {
            continue;
        }
        bool visible = true;
        for (QQuickItem* up = next; up; up = up->parentItem()) {
            visible = visible && up->isVisible() && up->opacity() > 0;
        }
        const QString text = next->property("text").toString();
        if (visible && !text.isEmpty()) {
            shown << text;
        }
    }
    return shown;
}

/// What of the expected texts the window does not show, and which of the unwanted it does.
inline QString textProblems(QQuickWindow* window, const QStringList& expected, const QStringList& unwanted = {}) {
    const QString all = shownTexts(window).join(QStringLiteral(" | "));
    QStringList problems;
    for (const QString& text : expected) {
        if (!all.contains(text)) {
            problems << QStringLiteral("missing \"") + text + QLatin1Char('"');
        }
    }
    for (const QString& text : unwanted) {
        if (all.contains(text)) {
            problems << QStringLiteral("shows \"") + text + QLatin1Char('"');
        }
    }
    return problems.isEmpty() ? QString() : problems.join(QStringLiteral(", ")) + QStringLiteral(" in: ") + all;
}

/// The progress page is placed in no window of the program: a window of its own to show it in.
inline std::unique_ptr<QObject> createProgressWindow(QQmlEngine& engine, QString* error) {
    QQmlComponent host(&engine);
    host.loadUrl(QUrl::fromLocalFile(qEnvironmentVariable("QS_SOURCE_DIR") + QStringLiteral("/tests/ui/ProgressHost.qml")));
    std::unique_ptr<QObject> window(host.create());
    if (!window) {
        *error = host.errorString();
    }
    return window;
}

/// Distinct colours of the picture, counted up to a few hundred.
inline int colourCount(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() < 300; y += 2) {
        for (int x = 0; x < image.width() && colours.size() < 300; x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size();
}

/// Shows the window, photographs it into the PNG file and checks what a person would see: not
/// blank, within 1280×800, every text whole. Returns what is wrong, empty when nothing is.
inline QString photograph(QQuickWindow* window, const QString& file) {
    if (!window) {
        return QStringLiteral("no window for ") + file;
    }
    window->show();
    window->raise();
    if (!QTest::qWaitForWindowExposed(window)) {
        return file + QStringLiteral(": the window was never shown");
    }
    if (window->width() > 1280 || window->height() > 800) {
        return file + QStringLiteral(": the window is larger than 1280x800");
    }
    // Rendered twice over, so that images, fonts and the last layout are on the picture.
    QImage picture;
    for (int i = 0; i < 2; ++i) {
        window->requestUpdate();
        if (!QTest::qWaitForWindowExposed(window)) {
            return file + QStringLiteral(": the window went away");
        }
        QCoreApplication::processEvents();
        picture = window->grabWindow();
    }
    if (picture.isNull() || !picture.save(file)) {
        return file + QStringLiteral(": can't take or save the picture");
    }
    if (colourCount(picture) <= 20) {
        return file + QStringLiteral(" is blank");
    }
    const QStringList cut = cutTexts(window);
    if (!cut.isEmpty()) {
        return file + QStringLiteral(": cut texts: ") + cut.join(QStringLiteral("; "));
    }
    return {};
}

/// The tray icon's menu as Qt shows it where the desktop draws no menus of its own (a widget
/// menu): the top-level menu that holds the item, null when there is none.
inline QMenu* trayMenu(const QString& itemText) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (!menu) {
            continue;
        }
        for (QAction* action : menu->actions()) {
            if (action->text() == itemText) {
                return menu;
            }
        }
    }
    return nullptr;
}

/// Opens the menu, photographs it into the PNG file and closes it; returns the texts of its
/// shown items, or what went wrong (as the only entry, starting with "!").
inline QStringList photographMenu(QMenu* menu, const QString& file) {
    if (!menu) {
        return {QStringLiteral("!no menu for ") + file};
    }
    menu->popup(QPoint(200, 200));
    if (!QTest::qWaitForWindowExposed(menu)) {
        return {QStringLiteral("!the menu was never shown: ") + file};
    }
    QCoreApplication::processEvents();
    const QImage picture = menu->grab().toImage();
    menu->hide();
    if (picture.isNull() || !picture.save(file) || colourCount(picture) <= 2) {
        return {QStringLiteral("!can't take a picture of the menu: ") + file};
    }
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (action->isVisible() && !action->text().isEmpty()) {
            texts << action->text();
        }
    }
    return texts;
}

} // namespace qs::ui::test
