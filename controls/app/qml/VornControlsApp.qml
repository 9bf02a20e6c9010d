// The app's one window: "Vorn Controls", its File menu commands and the main view.
import QtQuick
import QtQuick.Controls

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

    menuBar: MenuBar {
        Menu {
            objectName: "fileMenu"
            title: "File"
            MenuItem { objectName: "menuLinkQR"; action: content.linkAction }
            MenuItem { objectName: "menuConnectRepository"; action: content.connectAction }
            MenuItem { objectName: "menuRefresh"; action: content.refreshAction }
        }
    }

    ControlsView {
        id: content
        anchors.fill: parent
        controls: window.controls
    }
}
