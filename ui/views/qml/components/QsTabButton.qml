import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

TabButton {
    id: control
    width: implicitWidth
    leftPadding: 21
    rightPadding: 20
    topPadding: 10
    bottomPadding: 13
    font.family: fontRegular.name
    font.pixelSize: 13
    font.weight: control.checked ? Font.Medium : Font.Normal
    contentItem: Text {
        text: control.text
        font: control.font
        color: "#212121"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        color: "#F2F4F5"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 3
            color: control.checked ? Brand.color.enabled.primary : "#E7EAEC"
        }
    }
}
