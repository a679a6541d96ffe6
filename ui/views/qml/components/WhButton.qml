import QtQuick 2.15
import QtQuick.Controls 2.15

Button {
    id: control
    property url iconSource: "qrc:///res/icon.svg"
    property int iconWidth: 24
    implicitWidth: 24
    implicitHeight: 24
    padding: 0
    hoverEnabled: true
    font.family: fontRegular.name
    font.pixelSize: 13
    contentItem: Item {
        Image {
            anchors.centerIn: parent
            source: control.iconSource
            width: control.iconWidth
            height: control.iconWidth
            sourceSize.width: control.iconWidth
            sourceSize.height: control.iconWidth
        }
    }
    background: Rectangle {
        radius: 3
        border.width: 0
        color: control.hovered ? "#E6E6E6" : "#FFFFFF"
    }
}
