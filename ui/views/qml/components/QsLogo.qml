import QtQuick 2.15
import QtQuick.Layouts 1.15

Item {
    implicitWidth: 193
    implicitHeight: 134
    Layout.preferredWidth: 193
    Layout.preferredHeight: 134
    Layout.alignment: Qt.AlignHCenter
    Image {
        anchors.centerIn: parent
        source: "qrc:///res/logo.svg"
        width: 193
        sourceSize.width: 193
        fillMode: Image.PreserveAspectFit
    }
}
