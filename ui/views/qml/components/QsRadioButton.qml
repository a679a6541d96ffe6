import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

RadioButton {
    id: control
    font.family: fontRegular.name
    font.pixelSize: 13
    indicator: Rectangle {
        implicitWidth: 22
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 11
        border.width: control.checked ? 6 : 1
        border.color: control.checked ? Brand.mainColor : "#E5E5E5"
    }
    contentItem: Text {
        text: control.text
        font: control.font
        color: "#212121"
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
    }
}
