import QtQuick 2.15
import QtQuick.Controls 2.15

TabBar {
    height: 100
    spacing: 15
    leftPadding: 21
    // The tabs stand on the bar's bottom line.
    topPadding: Math.max(0, height - contentHeight)
    background: Rectangle {
        color: "#F2F4F5"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 3
            color: "#E7EAEC"
        }
    }
}
