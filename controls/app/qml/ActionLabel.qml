// The two lines of an action row in the sidebar: tool and folder name, then the state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    required property var record
    spacing: 1
    Label {
        objectName: "actionTitle"
        text: record.tool + " \u00b7 " + record.rootName
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        Layout.fillWidth: true
    }
    Label {
        objectName: "actionState"
        text: record.state
        textFormat: Text.PlainText
        font.pointSize: 8
        color: "#6b6b70"
        Layout.fillWidth: true
    }
}
