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
    }
    Wizard {
        id: wizardWindow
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

    // Qt holds back the windows of an Item that is in no window (this root) until the Item gets
    // one; the log-in window is shown here instead. The preferences wait until someone asks for
    // them or has signed in.
    Component.onCompleted: wizardWindow.show()
}
