import QtQuick 2.15
import QtQuick.Controls 2.15
import "../Style"

ProgressBar {
    id: control
    property color barColor: Brand.mainColor
    implicitWidth: 200
    implicitHeight: 5
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 5
        color: "#E7EAEC"
        radius: 8
    }
    contentItem: Item {
        implicitWidth: 200
        implicitHeight: 5
        clip: true
        Rectangle {
            id: bar
            // Where the sliding piece of an indeterminate bar is; a determinate bar starts at 0.
            property real slide: 0
            height: parent.height
            radius: 5
            color: control.barColor
            width: control.indeterminate ? parent.width / 4 : control.visualPosition * parent.width
            x: control.indeterminate ? slide : 0
            NumberAnimation on slide {
                running: control.indeterminate && control.visible
                loops: Animation.Infinite
                from: -bar.width
                to: control.width
                duration: 1200
            }
        }
    }
}
