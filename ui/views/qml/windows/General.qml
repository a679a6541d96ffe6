import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.quillstone.GeneralTab 1.0 as Backend
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend
import "../components"
import "../Style"

// The account tab: user, subscription, space used, device, version and the way out.
ColumnLayout {
    id: page
    objectName: "generalPage"
    spacing: 10
    signal quitRequested()
    // The account's texts (name, plan, usage, device, update, log-out) only while signed in.
    readonly property bool signedIn: Backend.MainItem.signedIn

    QsLabel {
        objectName: "signedOutLabel"
        visible: !page.signedIn
        text: qsTr("You are not signed in. Sign in to see your account, its plan and the space it uses.")
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    QsLink {
        objectName: "signInLink"
        visible: !page.signedIn
        text: qsTr("Sign in")
        onClicked: Backend.Wizard.raiseWindow()
    }
    QsLabel {
        visible: page.signedIn
        text: Backend.GeneralTab.username
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    RowLayout {
        visible: page.signedIn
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
        visible: page.signedIn
        text: Backend.GeneralTab.usageString
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    QsProgressBar {
        objectName: "usageBar"
        visible: page.signedIn
        Layout.fillWidth: true
        indeterminate: !Backend.GeneralTab.usageAvailable
        value: Backend.GeneralTab.usagePercentage
        barColor: Backend.GeneralTab.usagePercentage >= 1.0 ? "#dc3545"
                  : Backend.GeneralTab.usagePercentage >= 0.9 ? "#ffc107" : Brand.color.enabled.primary
    }
    QsLabel {
        visible: page.signedIn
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
            visible: page.signedIn && !Backend.GeneralTab.updateStatusKnown
            text: qsTr("Checking for updates...")
            color: "#666666"
        }
        QsUpgradeButton {
            visible: page.signedIn && Backend.GeneralTab.updateStatusKnown && !Backend.GeneralTab.updateAvailable
            text: qsTr("UP TO DATE")
            color: "#1D9C5B"
            ToolTip.visible: hovered
            ToolTip.text: qsTr("You are running the latest Quillstone version")
        }
        QsUpgradeButton {
            visible: page.signedIn && Backend.GeneralTab.updateStatusKnown && Backend.GeneralTab.updateAvailable
            text: qsTr("UPDATE TO ") + Backend.GeneralTab.newerVersion
            color: "#dc3545"
            onClicked: Backend.GeneralTab.getUpdateClicked()
        }
        Item {
            Layout.fillWidth: true
        }
    }
    QsLink {
        objectName: "logoutLink"
        visible: page.signedIn
        text: qsTr("Sign out and exit")
        onClicked: {
            console.log("Sign out and exit clicked")
            page.quitRequested()
        }
    }
    Item {
        Layout.fillHeight: true
    }
}
