/*
 * Holds the tray menu's state and announces each change through the one dataChanged signal, after
 * the fields are stored. Separately, keepMenusOnScreen() puts an event filter on the whole
 * application that shifts open menus back into view; it shares no state with the model.
 */
#include "ui/views/SystemTray.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QScreen>

#include <algorithm>

namespace qs::ui {

namespace {

// Moves a shown menu back inside its screen's free area when a change of its size or place took it
// out; a menu taller or wider than the area keeps its top or left edge in sight.
class MenusOnScreen : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Resize && event->type() != QEvent::Move && event->type() != QEvent::Show) {
            return false;
        }
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu || !menu->isWindow() || !menu->isVisible() || !menu->screen()) {
            return false;
        }
        const QRect area = menu->screen()->availableGeometry();
        const QRect frame = menu->geometry();
        QPoint place = frame.topLeft();
        // right() is the last column inside, hence the + 1: in an area from 0 to 1919, a menu 300
        // wide at 1800 moves to 1620. max comes last, so the left edge wins when the menu is too
        // wide.
        place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - frame.width())));
        place.setY(std::max(area.top(), std::min(place.y(), area.bottom() + 1 - frame.height())));
        // move() brings another Move event through this filter; by then the place fits, so it ends
        // there.
        if (place != frame.topLeft()) {
            menu->move(place);
        }
        return false;
    }
};

} // namespace

void SystemTray::keepMenusOnScreen() {
    // The static initializer runs once, so further calls install no second filter.
    static MenusOnScreen* const filter = [] {
        auto* created = new MenusOnScreen(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(created);
        return created;
    }();
    Q_UNUSED(filter);
}

SystemTray* SystemTray::instance() {
    static SystemTray* const tray = new SystemTray;
    return tray;
}

void SystemTray::setAcceptShareItemVisible(bool visible) {
    acceptShareItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setProgressItemVisible(bool visible) {
    progressItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setLocalHomeItemVisible(bool visible) {
    localHomeItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setActionsMenuItemEnabled(bool enabled) {
    actionsMenuItemEnabled_ = enabled;
    emit dataChanged();
}

void SystemTray::setStatus(const std::optional<QString>& progressText, const QString& state, const QString& tooltip) {
    // Without a text, the former line and the item's visibility stay as they were.
    if (progressText) {
        progressItemVisible_ = true;
        backupsProgress_ = *progressText;
    }
    state_ = state;
    tooltip_ = tooltip;
    emit dataChanged();
}

} // namespace qs::ui
