import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One page of the set-up tutorial: logo, header, picture, description and Back/Next.
Item {
    id: page
    property string header
    property string description
    property url picture: "qrc:///res/logo.svg"
    property Component nextPage
    property StackView stack: StackView.view
    signal nextClicked()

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
            text: page.header
            font.family: fontBold.name
            font.bold: true
            font.pixelSize: 18
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Image {
            source: page.picture
            Layout.alignment: Qt.AlignHCenter
        }
        QsLabel {
            text: page.description
            lineHeight: 1.5
            Layout.fillWidth: true
            Layout.fillHeight: true
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignTop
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
                objectName: "tutorialNext"
                text: qsTr("Next")
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: {
                    if (page.nextPage)
                        page.stack.push(page.nextPage)
                    page.nextClicked()
                }
            }
        }
    }
}
