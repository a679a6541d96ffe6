import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../Style"

Button {
    id: control
    font.family: fontBold.name
    font.bold: true
    font.pixelSize: 13
    Layout.preferredHeight: 48
    implicitHeight: 48
    leftPadding: 20
    rightPadding: 20
    hoverEnabled: true
    contentItem: Text {
        text: control.text
        font: control.font
        color: Brand.group(control).font.secondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        color: Brand.group(control).secondary
        border.color: Brand.group(control).border.secondary
        border.width: 1
        radius: 5
    }
}
