import QtQuick 2.15
import "windows"

// The scene's root: the brand font, the preferences window, the wizard, the transfer window and
// the tray icon. The root itself is never shown.
Item {
    id: mainItem
    objectName: "mainItem"

    FontLoader { id: fontRegular; source: "qrc:///res/font/regular.ttf" }
    FontLoader { id: fontBold; source: "qrc:///res/font/bold.ttf" }

    Preferences {
        id: preferencesWindow
        visible: true
    }
    Wizard {
        id: wizardWindow
        visible: true
        onShowBalloon: function(title, message) { systemTray.showMessage(title, message) }
    }
    WebHandler {
        id: transferWindow
        visible: false
    }
    SystemTray {
        id: systemTray
        preferencesWindow: preferencesWindow
    }
}
