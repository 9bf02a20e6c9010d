// This Mac's public link QR with the steps on the phone; Android joins the wording while the
// Google Drive lane is active.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Pane {
    id: sheet
    objectName: "linkQRSheet"
    property var preview: null
    property var pairedDevices: []
    property bool googleDriveConnected: false
    signal dismissRequested()

    padding: 24
    implicitWidth: 620
    implicitHeight: 720

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible
        onActivated: sheet.dismissRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        Label {
            objectName: "qrTitle"
            text: sheet.googleDriveConnected ? "Link your iPhone, iPad, or Android phone" : "Link your iPhone or iPad"
            textFormat: Text.PlainText
            font.pointSize: 17
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "qrInstructions"
            text: sheet.googleDriveConnected
                  ? "In Vorn on your iPhone or iPad, open Settings → Quillmar Tallox for Mac → Add Mac; on Android, open Settings > Pairing & approvals > Add a Mac, then scan this QR. Sign in to the same iCloud account (iOS) or the same Google account (Android) on both devices."
                  : "In Vorn on your iPhone or iPad, open Settings → Quillmar Tallox for Mac → Add Mac and scan this QR. Review and confirm the link on that device. Keep iCloud Drive enabled for Vorn on both devices."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Rectangle {
            color: "white"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 280 + 32
            Layout.minimumHeight: 280 + 32
            Image {
                objectName: "qrImage"
                anchors.fill: parent
                anchors.margins: 16
                source: sheet.preview ? sheet.preview.imageSource : ""
                cache: false
                smooth: false
                mipmap: false
                fillMode: Image.PreserveAspectFit
                Accessible.role: Accessible.Graphic
                Accessible.name: "Public QR code identifying this Mac for Vorn pairing"
            }
        }
        Label {
            text: "This is the existing Vorn device-link flow. Displaying this public QR does not force a relink or confirm that a device has connected."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: 10
            color: "#6b6b70"
            Layout.fillWidth: true
        }
        Label {
            objectName: "qrCount"
            text: "The runner currently reports " + sheet.pairedDevices.length + " paired device(s)."
            textFormat: Text.PlainText
            font.pointSize: 8
            color: "#6b6b70"
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "qrDone"
                text: "Done"
                highlighted: true
                onClicked: sheet.dismissRequested()
            }
        }
    }
}
