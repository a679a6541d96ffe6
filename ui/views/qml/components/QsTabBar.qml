import QtQuick 2.15
import QtQuick.Controls 2.15

// As tall as its tabs: a taller bar showed an empty band above them.
TabBar {
    spacing: 15
    leftPadding: 21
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
