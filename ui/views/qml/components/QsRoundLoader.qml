import QtQuick 2.15
import QtQuick.Shapes 1.15
import "../Style"

// A turning ring: shows that something is under way.
Item {
    id: loader
    property int ringWidth: 5
    width: 30
    height: 30

    Shape {
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeWidth: loader.ringWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            strokeColor: "transparent"
            fillGradient: ConicalGradient {
                centerX: loader.width / 2
                centerY: loader.height / 2
                angle: 0
                GradientStop { position: 0.0; color: Brand.color.enabled.primary }
                GradientStop { position: 1.0; color: "white" }
            }
            PathAngleArc {
                centerX: loader.width / 2
                centerY: loader.height / 2
                radiusX: loader.width / 2
                radiusY: loader.height / 2
                startAngle: 0
                sweepAngle: 360
            }
            PathAngleArc {
                centerX: loader.width / 2
                centerY: loader.height / 2
                radiusX: loader.width / 2 - loader.ringWidth
                radiusY: loader.height / 2 - loader.ringWidth
                startAngle: 360
                sweepAngle: -360
                moveToStart: true
            }
        }
    }

    RotationAnimation on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: loader.visible
    }
}
