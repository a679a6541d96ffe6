import QtQuick 2.15

// The accepting button of a dialog, drawn as the grey one.
QsGrayButton {
}
