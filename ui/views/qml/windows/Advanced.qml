import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.quillstone.AdvancedTab 1.0 as Backend
import com.quillstone.MainItem 1.0 as Backend
import "../components"

// The options tab: the program's folders, the cache reset and the switches.
ColumnLayout {
    id: page
    objectName: "advancedPage"
    spacing: 10
    property bool allCheckBoxesVisible: false
    signal clearCacheRequested()

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 10
        // The account's page and folder exist only for a signed-in account.
        QsSquareButton {
            objectName: "resourceUsageButton"
            visible: Backend.MainItem.signedIn
            text: qsTr("Resource usage settings")
            iconSource: "qrc:///res/cogs.svg"
            iconWidth: 40
            mainColor: "#FAB040"
            onClicked: Backend.AdvancedTab.openResourceUsageClicked()
        }
        QsSquareButton {
            objectName: "openHomeButton"
            visible: Backend.MainItem.signedIn
            text: qsTr("Open \n My Quillstone")
            iconSource: "qrc:///res/file-medical-alt.svg"
            iconWidth: 28
            mainColor: "#5CC1F0"
            onClicked: Backend.AdvancedTab.collectLogsClicked()
        }
        QsSquareButton {
            text: qsTr("Open runtime folder")
            iconSource: "qrc:///res/codepen.svg"
            iconWidth: 32
            mainColor: "#98D354"
            onClicked: Backend.AdvancedTab.openRuntimeFolderClicked()
        }
    }
    QsLink {
        text: qsTr("Clear local database and re-scan folders")
        visible: Backend.MainItem.q_os_win || Backend.MainItem.q_os_mac || Backend.MainItem.q_os_linux
        onClicked: page.clearCacheRequested()
    }
    QsCheckBox {
        id: finderBox
        text: qsTr("Enable Finder Extension")
        visible: page.allCheckBoxesVisible || Backend.MainItem.q_os_mac
        checked: Backend.AdvancedTab.finderExtensionEnabled
        onToggled: Backend.AdvancedTab.toggleShellExtension(checked)
    }
    Binding { target: Backend.AdvancedTab; property: "finderExtensionEnabled"; value: finderBox.checked }
    QsCheckBox {
        id: shellBox
        text: qsTr("Enable Shell Extension")
        visible: page.allCheckBoxesVisible || Backend.MainItem.q_os_win
        checked: Backend.AdvancedTab.shellExtensionEnabled
        onToggled: Backend.AdvancedTab.toggleShellExtension(checked)
    }
    Binding { target: Backend.AdvancedTab; property: "shellExtensionEnabled"; value: shellBox.checked }
    QsCheckBox {
        id: notificationsBox
        text: qsTr("Enable System Tray notifications")
        checked: Backend.MainItem.notificationsEnabled
        onToggled: Backend.AdvancedTab.toggleNotifications(checked)
    }
    Binding { target: Backend.MainItem; property: "notificationsEnabled"; value: notificationsBox.checked }
    QsCheckBox {
        id: autoStartBox
        text: qsTr("Run Quillstone when system starts")
        visible: page.allCheckBoxesVisible || Backend.MainItem.q_os_linux
        checked: Backend.AdvancedTab.autoStartEnabled
        onToggled: Backend.AdvancedTab.toggleAutoStart(checked)
    }
    Binding { target: Backend.AdvancedTab; property: "autoStartEnabled"; value: autoStartBox.checked }
    QsCheckBox {
        id: verboseBox
        text: qsTr("Enable verbose logging")
        checked: Backend.AdvancedTab.verboseLoggingEnabled
        onToggled: Backend.AdvancedTab.toggleVerboseLogging(checked)
    }
    Binding { target: Backend.AdvancedTab; property: "verboseLoggingEnabled"; value: verboseBox.checked }
    Item {
        Layout.fillHeight: true
    }
}
