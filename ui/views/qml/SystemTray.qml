import QtQuick 2.15
import Qt.labs.platform 1.1
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.SystemTray 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend

// The tray icon and its menu.
SystemTrayIcon {
    id: systemTray
    objectName: "systemTray"
    visible: false
    property var preferencesWindow
    // The icon and its tooltip say whether the backups are up to date, running, paused, in error,
    // or whether the engine does not run at all.
    icon.source: Backend.SystemTray.state === "idle" ? (Qt.platform.os === "windows" ? "qrc:///res/desktop.png"
                                                                                     : "qrc:///res/Light.png")
                 : "qrc:///res/tray-" + Backend.SystemTray.state + ".png"
    tooltip: Backend.SystemTray.tooltip

    // A balloon, shown only while the person wants notifications.
    function notify(title, message) {
        if (Backend.MainItem.notificationsEnabled)
            systemTray.showMessage(title, message)
    }

    function shareNotice(username, message) {
        let text = (username === "" ? qsTr("Someone") : username) + qsTr(" has shared a folder with you.")
        if (message !== "")
            text += "\n" + qsTr("Message: ") + message
        return text + "\n" + qsTr("Click Quillstone icon to accept")
    }

    // A click on the icon opens the My Quillstone folder, as the tutorial says; before there is
    // one, it shows the log-in window. The menu comes with the other button.
    onActivated: function(reason) {
        if (reason !== SystemTrayIcon.Trigger)
            return
        if (Backend.SystemTray.localHomeItemVisible)
            Backend.SystemTray.openLocalHomeClicked()
        else
            Backend.Wizard.raiseWindow()
    }

    // The icon takes no child objects: the connections are held by a property.
    property Connections trayConnections: Connections {
        target: Backend.SystemTray
        function onShowIcon() { systemTray.visible = true }
        function onHideIcon() { systemTray.visible = false }
        function onShowAcceptShareMessage(username, message) {
            systemTray.notify("", systemTray.shareNotice(username, message))
        }
        // Asked for by the person: shown whether or not notifications are on.
        function onShowNotice(title, message) { systemTray.showMessage(title, message) }
    }

    menu: Menu {
        MenuItem {
            text: qsTr("Accept new share")
            visible: Backend.SystemTray.acceptShareItemVisible
            onTriggered: Backend.SystemTray.acceptShare()
        }
        MenuItem {
            text: qsTr("Open My Quillstone folder")
            visible: Backend.SystemTray.localHomeItemVisible
            onTriggered: Backend.SystemTray.openLocalHomeClicked()
        }
        MenuItem {
            text: qsTr("Browse my files in cloud")
            visible: Backend.SystemTray.localHomeItemVisible
            onTriggered: Backend.SystemTray.openCloudHomeClicked()
        }
        MenuItem {
            objectName: "backupsProgress"
            text: Backend.SystemTray.progressItemVisible ? Backend.SystemTray.backupsProgressProperty
                                                         : qsTr("Backup progress. Waiting for log in")
            visible: Backend.SystemTray.progressItemVisible
            onTriggered: Backend.SystemTray.viewActivityClicked()
        }
        Menu {
            title: qsTr("Actions")
            MenuItem {
                text: qsTr("Manage Backups")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.manageBackupsClicked()
            }
            MenuItem {
                text: qsTr("View Activity")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.viewActivityClicked()
            }
            MenuItem {
                text: qsTr("Historical Report")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.historicalReportClicked()
            }
        }
        MenuItem {
            text: qsTr("Preferences")
            onTriggered: {
                if (systemTray.preferencesWindow) {
                    systemTray.preferencesWindow.show()
                    systemTray.preferencesWindow.requestActivate()
                    systemTray.preferencesWindow.raise()
                }
            }
        }
        Menu {
            title: qsTr("Help")
            MenuItem {
                text: qsTr("Open runtime folder")
                onTriggered: Backend.SystemTray.openRuntimeClicked()
            }
            MenuItem {
                text: qsTr("Support Page")
                onTriggered: Backend.SystemTray.supportPageClicked()
            }
        }
        MenuSeparator {
        }
        MenuItem {
            text: qsTr("Quit")
            onTriggered: Backend.SystemTray.exitClicked()
        }
    }
}
