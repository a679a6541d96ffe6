import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.ServiceTab 1.0 as Backend
import "../components"

// The service tab: whether the engine runs as a system service.
StackLayout {
    id: page
    objectName: "servicePage"
    property bool settingAlwaysAvailable: true
    signal startServiceRequested()
    signal stopServiceRequested()
    currentIndex: 0

    function showAvailability() {
        const available = Backend.ServiceTab.availableSetting
        // Whether the account may run a service is learnt at sign-in: until then there is
        // nothing to check.
        if (!Backend.MainItem.signedIn)
            page.currentIndex = 3
        else if (available === 0)
            page.currentIndex = page.settingAlwaysAvailable ? 2 : 1
        else if (available === 1)
            page.currentIndex = 2
        else
            page.currentIndex = 0
    }

    Connections {
        target: Backend.ServiceTab
        function onAvailableSettingChanged() { page.showAvailability() }
    }
    Connections {
        target: Backend.MainItem
        function onSignedInChanged() { page.showAvailability() }
    }
    Component.onCompleted: page.showAvailability()

    // Checking.
    ColumnLayout {
        QsLabel {
            text: qsTr("Checking feature availability...")
        }
        Item { Layout.fillHeight: true }
    }
    // Not available.
    ColumnLayout {
        spacing: 15
        QsLabel {
            text: qsTr("Your current subscription does not support this feature.")
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        QsButton {
            text: qsTr("See plans")
            onClicked: Backend.ServiceTab.seePlansClicked()
        }
        Item { Layout.fillHeight: true }
    }
    // Available. The explanation and the command can be taller than the window: then the page
    // scrolls, with its scroll bar in sight.
    ScrollView {
        id: availableView
        objectName: "serviceAvailableView"
        clip: true
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        ColumnLayout {
            width: availableView.availableWidth - (availableView.ScrollBar.vertical.visible ? availableView.ScrollBar.vertical.width + 4 : 0)
            spacing: 15
            QsCheckBox {
                id: serviceBox
                text: qsTr("Enable Service Mode")
                checked: Backend.ServiceTab.status === "Running"
                onClicked: {
                    // The box follows the service's state, not the click.
                    serviceBox.checked = Qt.binding(function() { return Backend.ServiceTab.status === "Running" })
                    if (Backend.ServiceTab.status === "Running")
                        page.stopServiceRequested()
                    else
                        page.startServiceRequested()
                }
            }
            RowLayout {
                enabled: serviceBox.enabled
                spacing: 10
                QsLabel {
                    text: qsTr("Current status:")
                }
                Button {
                    enabled: false
                    implicitWidth: 87
                    implicitHeight: 28
                    contentItem: Text {
                        text: Backend.ServiceTab.status
                        font.family: fontBold.name
                        font.bold: true
                        font.pixelSize: 13
                        color: "#141C35"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    background: Rectangle {
                        color: "#F2F4F5"
                        radius: 22
                    }
                }
            }
            QsLabel {
                objectName: "elevationMessage"
                text: Backend.ServiceTab.elevationMessage
                visible: text !== ""
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            // The command to run as root: read-only, but selectable and copied whole with the button.
            RowLayout {
                visible: Backend.ServiceTab.rootCommand !== ""
                spacing: 10
                Layout.fillWidth: true
                // Wrapped, so that the whole command shows.
                TextArea {
                    id: rootCommandField
                    objectName: "rootCommandField"
                    text: Backend.ServiceTab.rootCommand
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    Layout.fillWidth: true
                    background: Rectangle {
                        color: "#F2F4F5"
                        radius: 5
                    }
                }
                QsGrayButton {
                    objectName: "copyRootCommandButton"
                    text: qsTr("Copy")
                    implicitWidth: 80
                    Layout.preferredHeight: 40
                    Layout.alignment: Qt.AlignTop
                    onClicked: {
                        rootCommandField.selectAll()
                        rootCommandField.copy()
                    }
                }
            }
        }
    }
    // Signed out.
    ColumnLayout {
        QsLabel {
            objectName: "serviceSignedOutLabel"
            text: qsTr("Sign in to run Quillstone as a service.")
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}
