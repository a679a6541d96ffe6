import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtQuick.Dialogs 1.3
import com.quillstone.MainItem 1.0 as Backend
import com.quillstone.SystemTray 1.0 as Backend
import com.quillstone.Wizard 1.0 as Backend
import "../components"
import "../pages"

// The log-in and set-up wizard: the log-in page, then for a new computer the folder page, five
// tutorial pages and the finish page.
ApplicationWindow {
    id: wizardWindow
    objectName: "wizardWindow"
    width: 496
    // Taller where the page needs it (a long sign-in error), never shorter than the design.
    readonly property int pageHeight: Math.max(567, stack.currentItem ? Math.ceil(stack.currentItem.implicitHeight) : 0)
    height: pageHeight
    minimumWidth: 496
    minimumHeight: pageHeight
    visible: false
    title: qsTr("Quillstone")
    // Balloons of the tray icon that the wizard shows whatever the notification setting says.
    signal showBalloon(string title, string message)

    FontLoader { id: fontRegular; source: "qrc:///res/font/regular.ttf" }
    FontLoader { id: fontBold; source: "qrc:///res/font/bold.ttf" }

    function raise_() {
        if (Backend.Wizard.applicationQuittingProperty)
            return
        wizardWindow.show()
        wizardWindow.requestActivate()
        wizardWindow.raise()
    }

    Connections {
        target: Backend.Wizard
        function onRaiseWindow() { wizardWindow.raise_() }
        function onHideWindow() { wizardWindow.hide() }
        function onNewDeviceLogin() {
            stack.push(folderPage)
            wizardWindow.raise_()
        }
        function onOldDeviceLogin() { wizardWindow.hide() }
    }

    onClosing: function(close) {
        close.accepted = false
        exitDialog.open()
    }

    MessageDialog {
        id: exitDialog
        title: qsTr("Exit Quillstone")
        text: qsTr("Are you sure you want to exit?")
        standardButtons: StandardButton.Yes | StandardButton.No
        onYes: Backend.SystemTray.exitClicked()
    }

    StackView {
        id: stack
        objectName: "wizardStack"
        anchors.fill: parent
        initialItem: LoginPage {
        }
    }

    Component {
        id: folderPage
        FolderPage { nextPage: backupPage }
    }
    Component {
        id: backupPage
        QsTutorialPage {
            picture: "qrc:///res/backup.svg"
            header: qsTr("Protect files by dragging them into Backup")
            description: (qsTr("You will find a folder called \"Backup\" inside your Quillstone folder. Any data you add to this folder will be automatically backed up to the cloud.") + (Backend.MainItem.q_os_win
                ? qsTr(" You can also backup any other folder on your computer using the right-click menus.")
                : qsTr(" You can also back up any other folder on your computer: choose \"Manage Backups\" in the tray icon's menu.")))
            nextPage: syncPage
        }
    }
    Component {
        id: syncPage
        QsTutorialPage {
            picture: "qrc:///res/sync.svg"
            header: qsTr("Sync files by dragging them into Everywhere")
            description: qsTr("You will also find a folder called \"Everywhere\" inside your Quillstone folder. The files you add to this folder will be copied to any other computer (or phone or tablet) on which you run Quillstone - your files will be Everywhere!")
            nextPage: websitePage
        }
    }
    Component {
        id: websitePage
        QsTutorialPage {
            picture: "qrc:///res/website.svg"
            header: qsTr("Access your files from any computer")
            description: qsTr("You won't always be near your computers. You can access your files from any browser at our website. You can upload and download files, as well as manage your account.")
            nextPage: sharePage
        }
    }
    Component {
        id: sharePage
        QsTutorialPage {
            picture: "qrc:///res/share.svg"
            header: Backend.MainItem.q_os_win ? qsTr("Create backups with one click") : qsTr("Share folders from the website")
            description: Backend.MainItem.q_os_win
                ? qsTr("You can control the app directly from your file manager - create backups, share folders, and more with a quick right-click.")
                : qsTr("Share any folder with the people you choose: choose \"Browse my files in cloud\" in the tray icon's menu and share it there.")
            nextPage: trayPage
            onNextClicked: wizardWindow.showBalloon(qsTr("Keep an eye on your Quillstone"),
                Backend.MainItem.q_os_win
                    ? qsTr("For fast access to your Quillstone folders and other options, just click the Quillstone icon in system tray below this message.")
                    : qsTr("For fast access to your Quillstone folders and other options, just click the Quillstone icon in the system tray."))
        }
    }
    Component {
        id: trayPage
        QsTutorialPage {
            picture: "qrc:///res/systemtray.svg"
            header: qsTr("Keep an eye on your Quillstone")
            description: Backend.MainItem.q_os_win
                ? qsTr("Quillstone notification area sits in your System Tray next to your clock. Click the icon to open your Quillstone folder, open the Quillstone website or make configuration changes.")
                : qsTr("The Quillstone icon sits in your system tray. Click it to open your Quillstone folder; its menu opens the Quillstone website and the preferences.")
            nextPage: finishPage
        }
    }
    Component {
        id: finishPage
        FinishPage {
            onLaunchClicked: {
                wizardWindow.showBalloon(qsTr("Quillstone Connected!"),
                                         qsTr("Start dropping files/folders into your Everywhere folder."))
                Backend.Wizard.launchClicked()
            }
        }
    }
}
