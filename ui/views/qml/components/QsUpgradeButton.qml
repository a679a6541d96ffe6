import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Button {
    id: control
    property color color: "#1D9C5B"
    Layout.preferredHeight: 26
    implicitHeight: 26
    leftPadding: 10
    rightPadding: 10
    topPadding: 0
    bottomPadding: 0
    hoverEnabled: true
    font.family: fontRegular.name
    font.pixelSize: 10
    font.bold: true
    font.letterSpacing: 0.3
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.color
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        color: "white"
        border.width: 1
        border.color: control.color
        radius: 5
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: control.hovered ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
