// A titled view of a JSON value's indented text: selectable, never wrapped, scrolling sideways.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: panel
    required property string title
    required property string text
    spacing: 8

    Label {
        objectName: "jsonTitle"
        text: panel.title
        textFormat: Text.PlainText
        font.bold: true
    }
    Rectangle {
        id: area
        Layout.fillWidth: true
        implicitHeight: scroller.implicitHeight
        radius: 8
        color: Qt.rgba(0.42, 0.42, 0.44, 0.08)
        ScrollView {
            id: scroller
            objectName: "jsonScroll"
            anchors.fill: parent
            clip: true
            implicitHeight: body.implicitHeight + 24 + (ScrollBar.horizontal.visible ? ScrollBar.horizontal.height : 0)
            ScrollBar.horizontal.policy: ScrollBar.AsNeeded
            ScrollBar.vertical.policy: ScrollBar.AlwaysOff
            contentWidth: Math.max(body.implicitWidth + 24, area.width)
            contentHeight: body.implicitHeight + 24
            TextEdit {
                id: body
                objectName: "jsonText"
                x: 12
                y: 12
                text: panel.text
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.NoWrap
                font.family: "monospace"
                font.pointSize: 10
                color: "#1d1d1f"
            }
        }
    }
}
