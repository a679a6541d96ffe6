import QtQuick 2.15
import QtQuick.Controls 2.15

Button {
    id: control
    property url iconSource: "qrc:///res/icon.svg"
    property int iconWidth: 32
    property color mainColor: "black"
    implicitWidth: 120
    implicitHeight: 95
    width: 120
    height: 95
    hoverEnabled: true
    font.family: fontRegular.name
    font.pixelSize: 12
    contentItem: Item {
        Image {
            source: control.iconSource
            width: control.iconWidth
            height: 32
            sourceSize.height: 32
            fillMode: Image.PreserveAspectFit
            x: (parent.width - width) / 2
            y: 18 - control.topPadding
        }
        Text {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            text: control.text
            font: control.font
            color: "#212121"
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignBottom
        }
    }
    background: Rectangle {
        color: "white"
        radius: 5
        border.width: 1
        border.color: control.hovered ? control.mainColor : "#E5E5E5"
    }
}
