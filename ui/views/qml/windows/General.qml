import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.quillstone.GeneralTab 1.0 as Backend
import com.quillstone.MainItem 1.0 as Backend
import "../components"
import "../Style"

// The account tab: user, subscription, space used, device, version and the way out.
ColumnLayout {
    id: page
    objectName: "generalPage"
    spacing: 10
    signal quitRequested()

    QsLabel {
        text: Backend.GeneralTab.username
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    RowLayout {
        Layout.fillWidth: true
        QsLabel {
            text: Backend.GeneralTab.subscriptionString
            font.family: fontBold.name
            font.bold: true
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        QsUpgradeButton {
            text: qsTr("UPGRADE")
            color: "#1D9C5B"
            onClicked: Backend.GeneralTab.upgradeAccountClicked()
        }
    }
    QsLabel {
        objectName: "usageLabel"
        text: Backend.GeneralTab.usageString
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    QsProgressBar {
        objectName: "usageBar"
        Layout.fillWidth: true
        indeterminate: !Backend.GeneralTab.usageAvailable
        value: Backend.GeneralTab.usagePercentage
        barColor: Backend.GeneralTab.usagePercentage >= 1.0 ? "#dc3545"
                  : Backend.GeneralTab.usagePercentage >= 0.9 ? "#ffc107" : Brand.color.enabled.primary
    }
    QsLabel {
        text: qsTr("Device name:") + " " + Backend.MainItem.deviceName
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    RowLayout {
        Layout.fillWidth: true
        QsLabel {
            text: qsTr("Version:") + " "
        }
        QsLabel {
            id: versionLabel
            text: Backend.MainItem.version
            color: "#666666"
            elide: Text.ElideRight
            Layout.maximumWidth: 170
            ToolTip.visible: versionHover.containsMouse
            ToolTip.text: Backend.MainItem.version
            MouseArea {
                id: versionHover
                anchors.fill: parent
                hoverEnabled: true
            }
        }
        QsLabel {
            visible: !Backend.GeneralTab.updateStatusKnown
            text: qsTr("getting update status...")
            color: "#666666"
        }
        QsUpgradeButton {
            visible: Backend.GeneralTab.updateStatusKnown && !Backend.GeneralTab.updateAvailable
            text: qsTr("UP TO DATE")
            color: "#1D9C5B"
            ToolTip.visible: hovered
            ToolTip.text: qsTr("You are running the latest Quillstone version")
        }
        QsUpgradeButton {
            visible: Backend.GeneralTab.updateStatusKnown && Backend.GeneralTab.updateAvailable
            text: qsTr("UPDATE TO ") + Backend.GeneralTab.newerVersion
            color: "#dc3545"
            onClicked: Backend.GeneralTab.getUpdateClicked()
        }
        Item {
            Layout.fillWidth: true
        }
    }
    QsLink {
        text: qsTr("Logout and Exit")
        onClicked: {
            console.log("Logout and Exit button clicked")
            page.quitRequested()
        }
    }
    Item {
        Layout.fillHeight: true
    }
}
