// The app's one window: "Vorn Controls", its File menu commands and the main view.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "controlsWindow"
    required property var controls

    title: "Vorn Controls"
    width: 1060
    height: 720
    minimumWidth: 880
    minimumHeight: 580
    visible: true

    function bringToFront() {
        window.show()
        window.raise()
        window.requestActivate()
    }

    // A menu command with its shortcut written beside it.
    component CommandItem: MenuItem {
        id: command
        contentItem: RowLayout {
            spacing: 24
            Label {
                text: command.text
                textFormat: Text.PlainText
                color: command.highlighted ? command.palette.highlightedText : command.palette.windowText
                Layout.fillWidth: true
            }
            Label {
                text: command.action && command.action.shortcut ? command.action.shortcut : ""
                textFormat: Text.PlainText
                color: command.highlighted ? command.palette.highlightedText : command.palette.windowText
                opacity: 0.7
            }
        }
    }

    menuBar: MenuBar {
        Menu {
            objectName: "fileMenu"
            title: "File"
            CommandItem { objectName: "menuLinkQR"; action: content.linkAction }
            CommandItem { objectName: "menuConnectRepository"; action: content.connectAction }
            CommandItem { objectName: "menuRefresh"; action: content.refreshAction }
        }
    }

    ControlsView {
        id: content
        anchors.fill: parent
        controls: window.controls
    }
}
