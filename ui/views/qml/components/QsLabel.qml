import QtQuick 2.15
import QtQuick.Controls 2.15

Label {
    font.family: fontRegular.name
    font.pixelSize: 13
    font.bold: false
    font.italic: false
    color: "#141C35"
}
