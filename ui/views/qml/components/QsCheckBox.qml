import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

CheckBox {
    id: control
    checked: true
    hoverEnabled: true
    font.family: fontRegular.name
    font.pixelSize: 13
    indicator: Rectangle {
        implicitWidth: 22
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: Brand.checkbox.border.radius
        border.width: Brand.checkbox.border.width
        color: !control.enabled ? Brand.checkbox.color.disabled
               : control.checked ? (control.hovered ? Brand.checkbox.color.hovered : Brand.checkbox.color.checked)
               : "white"
        border.color: !control.enabled ? Brand.checkbox.color.disabled
                      : control.checked ? (control.hovered ? Brand.checkbox.color.hovered : Brand.checkbox.color.checked)
                      : Brand.checkbox.color.unchecked
        Text {
            anchors.centerIn: parent
            text: "\u2713"
            color: "white"
            font.pixelSize: 16
            font.bold: true
            visible: control.checked
        }
    }
    contentItem: Text {
        text: control.text
        font: control.font
        color: "#141C35"
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
        wrapMode: Text.WordWrap
    }
}
