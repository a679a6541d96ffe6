import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "../components"

// Asks for the account's credentials that a cloud link needs.
Window {
    id: dialog
    objectName: "credentialsDialog"
    width: 350
    height: 250
    minimumWidth: 350
    minimumHeight: 250
    title: qsTr("Quillstone")
    property string username
    property string startPath
    property string link
    property string direction
    signal accepted()
    signal rejected()
    signal loginClicked(string username, string password)

    // The field is filled each time the dialog shows: the buttons empty it.
    onVisibleChanged: if (visible) usernameField.text = dialog.username

    Component.onCompleted: {
        x = Screen.width / 2 - width / 2
        y = Screen.height / 2 - height / 2
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10
        QsLabel {
            text: qsTr("Please enter your credentials for additional protection.")
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        QsTextField {
            id: usernameField
            objectName: "credentialsUsername"
            placeholderText: qsTr("Username")
        }
        QsTextField {
            id: passwordField
            objectName: "credentialsPassword"
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 10
            QsAcceptButton {
                objectName: "credentialsOk"
                text: qsTr("OK")
                onClicked: {
                    dialog.accepted()
                    dialog.loginClicked(usernameField.text, passwordField.text)
                    usernameField.text = ""
                    passwordField.text = ""
                }
            }
            QsGrayButton {
                text: qsTr("Cancel")
                onClicked: {
                    dialog.rejected()
                    usernameField.text = ""
                    passwordField.text = ""
                }
            }
        }
    }
}
