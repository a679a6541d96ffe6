import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../Style"

Button {
    id: control
    font.family: fontRegular.name
    font.pixelSize: 13
    Layout.preferredHeight: 48
    implicitHeight: 48
    hoverEnabled: true
    contentItem: Text {
        text: control.text
        font: control.font
        color: Brand.group(control).font.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        color: Brand.group(control).primary
        border.color: Brand.group(control).border.primary
        border.width: Brand.button.border.width
        radius: Brand.button.border.radius
    }
}
