import QtQuick 2.15
import QtQuick.Controls 2.15

Button {
    id: control
    flat: true
    hoverEnabled: true
    padding: 0
    font.family: fontRegular.name
    font.pixelSize: 13
    contentItem: Text {
        text: control.text
        font: control.font
        color: "#4164E3"
    }
    background: Item {
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: control.hovered ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
