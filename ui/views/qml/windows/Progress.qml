import QtQuick 2.15
import com.quillstone.ProgressTab 1.0 as Backend
import "../components"

// The backup progress line.
QsLabel {
    objectName: "progressLabel"
    text: Backend.ProgressTab.test
    wrapMode: Text.WordWrap
}
