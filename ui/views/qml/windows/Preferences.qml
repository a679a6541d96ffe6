import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtQuick.Dialogs 1.3
import com.quillstone.AdvancedTab 1.0 as Backend
import com.quillstone.GeneralTab 1.0 as Backend
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.ServiceTab 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend
import "../components"

// The preferences window: account, options and the service mode, one tab each.
ApplicationWindow {
    id: preferencesWindow
    objectName: "preferencesWindow"
    // Tall enough for the Advanced page with the switches of one platform: a shorter window cut
    // its last switch off.
    minimumWidth: 440
    minimumHeight: 440
    width: 440
    height: 440
    title: qsTr("Quillstone Preferences")

    Binding {
        target: Backend.MainItem
        property: "windowVisible"
        value: preferencesWindow.visible
    }

    Connections {
        target: Backend.MainItem
        function onRaisePreferences() {
            preferencesWindow.show()
            preferencesWindow.requestActivate()
            preferencesWindow.raise()
        }
    }

    Connections {
        target: Backend.Wizard
        function onLoggingInState() { preferencesWindow.hide() }
        function onLoginFailedState(msg) { preferencesWindow.hide() }
        function onHideWindow() { preferencesWindow.hide() }
    }

    onClosing: function(close) {
        close.accepted = false
        preferencesWindow.hide()
    }

    function openQuitDialog() { quitDialog.open() }
    function openClearCacheDialog() { clearCacheDialog.open() }
    function openStartServiceDialog() { startServiceDialog.open() }
    function openStopServiceDialog() { stopServiceDialog.open() }

    MessageDialog {
        id: quitDialog
        title: qsTr("Exit Quillstone")
        text: qsTr("Are you sure you want to stop all the backups and exit?")
        standardButtons: StandardButton.Yes | StandardButton.No
        onYes: Backend.GeneralTab.exitAndLogoutClicked()
    }
    MessageDialog {
        id: clearCacheDialog
        title: qsTr("Clear local database")
        text: qsTr("The local database is cleared and the program restarts. Before its next backup it reads from the cloud what this computer stored there and scans the folders again: files that have not changed are not sent again.\nAre you sure you want to clear the local database?")
        standardButtons: StandardButton.Yes | StandardButton.No
        onYes: Backend.AdvancedTab.clearCacheClicked()
    }
    MessageDialog {
        id: startServiceDialog
        title: qsTr("Start service mode?")
        text: qsTr("Are you sure you want to start service mode?")
        standardButtons: StandardButton.Yes | StandardButton.No
        onYes: {
            console.log("Will show start service mode message dialog...")
            Backend.ServiceTab.setModeAutoAndStartService(Backend.MainItem.userName, Backend.MainItem.userPassword)
            Backend.ServiceTab.refreshStatus()
        }
        onNo: Backend.ServiceTab.refreshStatus()
    }
    MessageDialog {
        id: stopServiceDialog
        title: qsTr("Stop service mode?")
        text: qsTr("Are you sure you want to stop service mode?")
        standardButtons: StandardButton.Yes | StandardButton.No
        onYes: {
            console.log("Will show stop service mode message dialog...")
            Backend.ServiceTab.stopService()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        QsTabBar {
            id: tabBar
            objectName: "preferencesTabs"
            Layout.fillWidth: true
            QsTabButton { text: qsTr("General") }
            QsTabButton { text: qsTr("Advanced") }
            QsTabButton { text: qsTr("Run as a service") }
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 30
            currentIndex: tabBar.currentIndex
            General {
                onQuitRequested: preferencesWindow.openQuitDialog()
            }
            Advanced {
                onClearCacheRequested: preferencesWindow.openClearCacheDialog()
            }
            Service {
                onStartServiceRequested: preferencesWindow.openStartServiceDialog()
                onStopServiceRequested: preferencesWindow.openStopServiceDialog()
            }
        }
    }
}
