import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtQuick.Dialogs 1.3
import com.quillstone.WebHandler 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend
import "../components"

// The cloud-link transfer window: one row per transfer, newest first.
ApplicationWindow {
    id: transferWindow
    objectName: "transferWindow"
    visible: false
    width: 550
    minimumWidth: 550
    maximumWidth: 550
    readonly property int rowHeight: 120
    height: footer.height + 20 + Math.min(transferList.contentHeight, 5 * rowHeight) + 2 * 10
    title: qsTr("Quillstone Transfers")

    onClosing: function(close) {
        close.accepted = false
        Backend.WebHandler.shutdownWebHandler()
    }

    Connections {
        target: Backend.WebHandler
        function onRaiseWindow() {
            transferWindow.visible = true
            transferWindow.show()
            transferWindow.requestActivate()
            transferWindow.raise()
        }
        function onHideWindow() {
            transferWindow.visible = false
            transferWindow.hide()
        }
        function onChooseDownloadFolder(username, password, startPath, link) {
            folderDialog.username = username
            folderDialog.password = password
            folderDialog.link = link
            folderDialog.openAt(Backend.Wizard.dialogStartUrl(startPath))
        }
        function onChooseUploadItem(username, password, startPath, link) {
            fileDialog.username = username
            fileDialog.password = password
            fileDialog.link = link
            fileDialog.openAt(Backend.Wizard.dialogStartUrl(startPath))
        }
        function onRequestCredentials(username, startPath, link, direction) {
            loginDialog.username = username
            loginDialog.startPath = startPath
            loginDialog.link = link
            loginDialog.direction = direction
            loginDialog.show()
        }
    }

    FileDialog {
        id: folderDialog
        property string username
        property string password
        property string link
        title: qsTr("Please choose a folder")
        selectFolder: true
        // Qt makes the dialog on its first opening, in the working directory, whatever folder
        // said before: the folder is given again once it is open.
        function openAt(url) {
            folder = url
            open()
            folder = url
        }
        onAccepted: Backend.WebHandler.downloadDialogAccepted(username, password, folderDialog.fileUrl.toString(), link)
        onRejected: Backend.WebHandler.fileDialogRejected()
    }
    FileDialog {
        id: fileDialog
        property string username
        property string password
        property string link
        function openAt(url) {
            folder = url
            open()
            folder = url
        }
        onAccepted: Backend.WebHandler.uploadDialogAccepted(username, password, fileDialog.fileUrl.toString(), link)
        onRejected: Backend.WebHandler.fileDialogRejected()
    }

    SimpleLoginDialog {
        id: loginDialog
        onLoginClicked: function(username, password) {
            console.log("onLoginClicked")
            Backend.WebHandler.credentialsAcquired(username, password, loginDialog.startPath, loginDialog.link,
                                                   loginDialog.direction)
        }
        onAccepted: {
            console.log("accepted")
            loginDialog.hide()
        }
        onRejected: {
            console.log("rejected")
            loginDialog.hide()
            Backend.WebHandler.shutdownIfNoVisibleTransfers()
        }
        onClosing: function(close) {
            loginDialog.hide()
            Backend.WebHandler.shutdownIfNoVisibleTransfers()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        ListView {
            id: transferList
            objectName: "transferList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 10
            Layout.leftMargin: 30
            Layout.rightMargin: 20
            clip: true
            spacing: 10
            model: Backend.WebHandler
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AlwaysOn
            }
            delegate: TransferPanel {
                width: transferList.width - 16
                onOpenClicked: function(index) { Backend.WebHandler.openButtonClicked(index) }
                onRetryClicked: function(index) { Backend.WebHandler.retryClicked(index) }
            }
        }
        // What did not open, said in the window where its icon was clicked.
        QsLabel {
            objectName: "transferNotice"
            text: Backend.WebHandler.notice
            visible: text !== ""
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.leftMargin: 30
            Layout.rightMargin: 20
        }
    }

    footer: Item {
        height: clearButton.height + 20
        QsGrayButton {
            id: clearButton
            objectName: "clearInactiveButton"
            anchors.centerIn: parent
            text: qsTr("Clear inactive transfers")
            onClicked: Backend.WebHandler.clearInactiveTransfers()
        }
    }
}
