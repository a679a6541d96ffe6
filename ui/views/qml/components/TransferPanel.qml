import QtQuick 2.15
import QtQuick.Layouts 1.15

// One row of the transfer list.
Item {
    id: panel
    required property bool whVisible
    required property bool whIsActive
    required property bool whFailed
    required property string whObjectName
    required property string whDirection
    required property real whProgress
    required property string whProgressText
    required property int index
    signal openClicked(int index)
    signal retryClicked(int index)

    visible: whVisible
    height: whVisible ? 120 : 0

    GridLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        rows: 3
        columns: 3
        rowSpacing: 0
        columnSpacing: 8

        QsLabel {
            objectName: "transferName"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            text: panel.whObjectName
            elide: Text.ElideRight
            font.pixelSize: 15
        }
        WhButton {
            objectName: "transferButton"
            iconSource: panel.whIsActive ? "qrc:///res/wh_close.svg" : "qrc:///res/wh_folder.svg"
            onClicked: panel.openClicked(panel.index)
        }
        QsProgressBar {
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Layout.columnSpan: 3
            Layout.fillWidth: true
            value: panel.whProgress
        }
        Image {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            sourceSize.width: 16
            sourceSize.height: 16
            source: panel.whDirection === "1" ? "qrc:///res/wh_uploading.svg" : "qrc:///res/wh_downloading.svg"
        }
        RowLayout {
            Layout.columnSpan: 2
            Layout.fillWidth: true
            QsLabel {
                objectName: "transferStatus"
                Layout.fillWidth: true
                text: panel.whProgressText
                // A failed transfer reads as one.
                color: panel.whFailed ? "#F45270" : "#141C35"
                // A reason is read whole: it wraps rather than losing its end.
                wrapMode: Text.WordWrap
            }
            QsLink {
                objectName: "transferRetry"
                text: qsTr("Retry")
                visible: panel.whFailed && !panel.whIsActive
                onClicked: panel.retryClicked(panel.index)
            }
        }
    }
}
