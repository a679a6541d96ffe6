import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Dialogs 1.3
import com.quillstone.Wizard 1.0 as Backend
import "../components"

// Where the program's folder goes.
Item {
    id: page
    objectName: "folderPage"
    property Component nextPage
    property StackView stack: StackView.view

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 30
        anchors.leftMargin: 50
        anchors.rightMargin: 50
        anchors.bottomMargin: 40
        spacing: 15

        Image {
            source: "qrc:///res/top_logo.svg"
            Layout.alignment: Qt.AlignHCenter
        }
        QsLabel {
            text: qsTr("Select a location for Quillstone")
            font.family: fontBold.name
            font.bold: true
            font.pixelSize: 18
            Layout.alignment: Qt.AlignHCenter
        }
        Image {
            source: "qrc:///res/folder.svg"
            Layout.alignment: Qt.AlignHCenter
        }
        QsLabel {
            text: qsTr("Quillstone provides two great services - it can back up your files to the cloud and it can synchronize files between multiple computers.")
            lineHeight: 1.5
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        QsLabel {
            text: qsTr("By default, the Quillstone folder is placed in:")
            color: "#727789"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        QsTextField {
            id: folderPathInput
            objectName: "folderPathInput"
            Layout.preferredHeight: 50
            rightPadding: browseButton.width + 12
            text: Backend.Wizard.folderPathProperty
            onTextEdited: text = Backend.Wizard.uniformFolderPath(text)
            QsGrayButton {
                id: browseButton
                text: qsTr("Browse")
                width: 100
                height: parent.height
                anchors.right: parent.right
                onClicked: {
                    const url = Backend.Wizard.dialogStartUrl(folderPathInput.text)
                    // Qt makes the dialog on its first opening, in the working directory, whatever
                    // folder said before: the folder is given again once it is open.
                    folderDialog.folder = url
                    folderDialog.open()
                    folderDialog.folder = url
                }
            }
        }
        Item {
            Layout.fillHeight: true
        }
        QsButton {
            objectName: "folderNextButton"
            text: qsTr("Next")
            Layout.fillWidth: true
            enabled: Backend.Wizard.folderNextEnabled
            onClicked: {
                Backend.Wizard.folderPathProperty = folderPathInput.text
                if (page.nextPage)
                    page.stack.push(page.nextPage)
            }
        }
    }

    FileDialog {
        id: folderDialog
        title: qsTr("Please choose a folder")
        selectFolder: true
        onAccepted: folderPathInput.text = Backend.Wizard.uniformFolderPath(folderDialog.fileUrl.toString())
    }
}
