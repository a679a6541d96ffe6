pragma Singleton
import QtQuick 2.15

// The brand's colours, fonts and the shapes of buttons and check boxes.
QtObject {
    readonly property color mainColor: "#FF0C93"

    readonly property QtObject color: QtObject {
        readonly property QtObject enabled: QtObject {
            readonly property color primary: "#FF3353"
            readonly property color secondary: "#FFFFFF"
            readonly property QtObject font: QtObject {
                readonly property color primary: "#FFFFFF"
                readonly property color secondary: "#333333"
            }
            readonly property QtObject border: QtObject {
                readonly property color primary: "#FF3353"
                readonly property color secondary: "#333333"
            }
        }
        readonly property QtObject disabled: QtObject {
            readonly property color primary: "#FFFFFF"
            readonly property color secondary: primary
            readonly property QtObject font: QtObject {
                readonly property color primary: "#B4B4B4"
                readonly property color secondary: primary
            }
            readonly property QtObject border: QtObject {
                readonly property color primary: "#B4B4B4"
                readonly property color secondary: primary
            }
        }
        readonly property QtObject hovered: QtObject {
            readonly property color primary: "#EA0329"
            readonly property color secondary: "#333333"
            readonly property QtObject font: QtObject {
                readonly property color primary: "#FFFFFF"
                readonly property color secondary: "#FFFFFF"
            }
            readonly property QtObject border: QtObject {
                readonly property color primary: "#EA0329"
                readonly property color secondary: "#333333"
            }
        }
    }

    readonly property QtObject font: QtObject {
        readonly property QtObject regular: QtObject {
            readonly property string id: "fontRegular"
            readonly property string source: "qrc:///res/font/regular.ttf"
        }
        readonly property QtObject bold: QtObject {
            readonly property string id: "fontBold"
            readonly property string source: "qrc:///res/font/bold.ttf"
        }
    }

    readonly property QtObject checkbox: QtObject {
        readonly property QtObject color: QtObject {
            readonly property color checked: "#FF3353"
            readonly property color hovered: "#EA0329"
            readonly property color unchecked: "#333333"
            readonly property color disabled: "#E6E6E6"
        }
        readonly property QtObject border: QtObject {
            readonly property int width: 1
            readonly property int radius: 3
        }
    }

    readonly property QtObject button: QtObject {
        readonly property QtObject border: QtObject {
            readonly property int width: 1
            readonly property int radius: 5
        }
        readonly property color color: mainColor
    }

    // The colour group of a control's state.
    function group(control) {
        if (!control.enabled)
            return color.disabled
        return control.hovered ? color.hovered : color.enabled
    }
}
