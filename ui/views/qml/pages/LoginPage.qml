import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend
import "../components"

// Sign-in: e-mail, password, remember-me, and the links to a new account and a forgotten password.
Item {
    id: page
    objectName: "loginPage"
    property bool loggingIn: false
    // The line under the fields is a notice of a sign-in that still waits, not a failure.
    property bool waitingNotice: false

    Connections {
        target: Backend.Wizard
        function onLoggingInState() {
            console.log("UI entering logging-in state")
            page.loggingIn = true
            userNameInput.enabled = false
            userPasswordInput.enabled = false
            signInButton.text = ""
            loader.visible = true
            errorRow.visible = false
            errorLabel.text = ""
            page.waitingNotice = false
        }
        function onSignInWaitingState(msg) {
            if (!page.loggingIn)
                return
            page.waitingNotice = true
            errorLabel.text = msg
            errorRow.visible = true
            // The notice names the way out: the button says it in place of the spinner.
            loader.visible = false
            signInButton.text = qsTr("Cancel")
        }
        function onLoginFailedState(msg) {
            console.log("UI entering login failed state " + msg)
            page.loggingIn = false
            userNameInput.enabled = true
            userPasswordInput.enabled = true
            loader.visible = false
            signInButton.text = qsTr("Sign in")
            page.waitingNotice = false
            errorRow.visible = false
            if (msg !== "") {
                errorLabel.text = msg
                errorRow.visible = true
            }
            Backend.Wizard.raiseWindow()
        }
        function onServiceUnreachableState(msg) {
            onLoginFailedState(msg)
            signInButton.text = qsTr("Retry")
        }
    }

    // What the page needs to show everything, a long reason of a failed sign-in included: the
    // window grows to it rather than pushing the last rows out of sight.
    implicitHeight: column.implicitHeight + 2 * column.anchors.margins

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 60
        spacing: 15

        QsLogo {
        }
        QsTextField {
            id: userNameInput
            objectName: "userNameInput"
            placeholderText: qsTr("Email")
            text: Backend.MainItem.userName
            onAccepted: Backend.Wizard.loginClicked()
        }
        Binding {
            target: Backend.MainItem
            property: "userName"
            value: userNameInput.text
        }
        QsTextField {
            id: userPasswordInput
            objectName: "userPasswordInput"
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
            text: Backend.MainItem.userPassword
            onAccepted: Backend.Wizard.loginClicked()
        }
        Binding {
            target: Backend.MainItem
            property: "userPassword"
            value: userPasswordInput.text
        }
        RowLayout {
            id: errorRow
            objectName: "errorRow"
            visible: false
            spacing: 8
            Layout.fillWidth: true
            Rectangle {
                width: 5
                height: 5
                radius: 2.5
                color: errorLabel.color
            }
            QsLabel {
                id: errorLabel
                objectName: "errorLabel"
                color: page.waitingNotice ? "#727789" : "#F45270"
                text: qsTr("Something went wrong. Please try to check out again.")
                // Between words where it can, anywhere in a long address where it can't.
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        QsButton {
            id: signInButton
            objectName: "signInButton"
            text: qsTr("Sign in")
            Layout.fillWidth: true
            enabled: userNameInput.text !== "" && userPasswordInput.text !== ""
            QsRoundLoader {
                id: loader
                objectName: "signInLoader"
                anchors.centerIn: parent
                visible: false
            }
            onClicked: {
                if (page.loggingIn) {
                    Backend.Wizard.cancelLoginClicked()
                    Backend.Wizard.loginFailedState("")
                } else {
                    Backend.Wizard.loginClicked()
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            QsCheckBox {
                id: rememberMeCheckBox
                objectName: "rememberMeCheckBox"
                text: qsTr("Remember me")
                checked: true
            }
            Binding {
                target: Backend.Wizard
                property: "rememberMeProperty"
                value: rememberMeCheckBox.checked
            }
            Item {
                Layout.fillWidth: true
            }
            QsLink {
                text: qsTr("Forgot password?")
                onClicked: Backend.Wizard.forgotPasswordLinkClicked()
            }
        }
        Item {
            Layout.fillHeight: true
        }
        QsLink {
            text: qsTr("Create an account")
            Layout.alignment: Qt.AlignHCenter
            onClicked: Backend.Wizard.registerLinkClicked()
        }
    }
}
