import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../components"

// The last page of the set-up: Launch starts the program's work.
Item {
    id: page
    objectName: "finishPage"
    property StackView stack: StackView.view
    signal launchClicked()

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 30
        anchors.leftMargin: 50
        anchors.rightMargin: 50
        anchors.bottomMargin: 40
        spacing: 15

        Image {
            source: "qrc:///res/top_logo.svg"
            Layout.alignment: Qt.AlignHCenter
        }
        QsLabel {
            text: qsTr("Start adding files now!")
            font.family: fontBold.name
            font.bold: true
            font.pixelSize: 18
            Layout.alignment: Qt.AlignHCenter
        }
        Image {
            source: "qrc:///res/finish.svg"
            Layout.alignment: Qt.AlignHCenter
        }
        QsLabel {
            text: qsTr("You are now ready to go. Just click \"Launch\" and your Quillstone folder will appear. Start dragging files into your Everywhere folder to see the service in action...")
            lineHeight: 1.5
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.fillHeight: true
            verticalAlignment: Text.AlignTop
        }
        QsCheckBox {
            text: qsTr("Show quick tutorials")
            checked: false
            visible: false
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 15
            QsGrayButton {
                text: qsTr("Back")
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: page.stack.pop()
            }
            QsButton {
                objectName: "launchButton"
                text: qsTr("Launch")
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: page.launchClicked()
            }
        }
    }
}
