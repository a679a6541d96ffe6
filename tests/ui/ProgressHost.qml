import QtQuick 2.15
import QtQuick.Window 2.15
import "qrc:/qml/windows"

// The progress page is placed in no window of the program: the screenshot test gives it this one.
Window {
    objectName: "progressWindow"
    width: 440
    height: 150
    visible: true
    color: "white"
    title: "Quillstone Progress"
    FontLoader { id: fontRegular; source: "qrc:///res/font/regular.ttf" }
    FontLoader { id: fontBold; source: "qrc:///res/font/bold.ttf" }
    Progress {
        anchors.fill: parent
        anchors.margins: 30
    }
}
