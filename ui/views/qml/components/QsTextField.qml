import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

TextField {
    font.family: fontRegular.name
    font.pixelSize: 13
    Layout.preferredHeight: 50
    Layout.fillWidth: true
    implicitHeight: 50
    selectByMouse: true
    leftPadding: 12
    rightPadding: 12
    background: Rectangle {
        radius: 5
        border.width: 1
        border.color: "#E4E7EB"
        color: "#F9FBFD"
    }
}
