// The Google Drive lane as the last owner state reports it, with the actions that fit it:
// authorizing, reconnect needed, connected, or not connected (the first that holds).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: section
    required property var controls
    readonly property var lane: controls.googleDrive !== undefined ? controls.googleDrive : null
    readonly property bool canOperate: controls.connected && !controls.busy
    readonly property color secondary: "#6b6b70"
    readonly property string laneView: {
        if (lane && lane.state === "authorizing") return "authorizing"
        if (lane && lane.connected && lane.needsReconnect) return "reconnect"
        if (lane && lane.connected) return "connected"
        return "notConnected"
    }
    readonly property string accountText: lane && lane.email !== undefined && lane.email !== null
                                          ? lane.email : "Connected (drive.appdata)"
    function present(value) { return value !== undefined && value !== null }

    spacing: 10

    component LabelledValue: RowLayout {
        property alias label: labelText.text
        property alias value: valueText.text
        property alias valueName: valueText.objectName
        spacing: 8
        Label {
            id: labelText
            textFormat: Text.PlainText
            color: section.secondary
        }
        TextEdit {
            id: valueText
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            color: "#1d1d1f"
            Layout.fillWidth: true
        }
    }

    Label {
        text: "Pair an Android phone through your Google account's hidden Vorn appDataFolder (drive.appdata). Vorn cannot read or modify your personal Google Drive files, and Apple iCloud pairing stays unchanged."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: 10
        color: section.secondary
        Layout.fillWidth: true
        Layout.margins: 8
    }

    // Authorizing.
    Component {
        id: laneAuthorizingView
    ColumnLayout {
        objectName: "laneAuthorizing"
        RowLayout {
            spacing: 8
            BusyIndicator {
                running: parent.visible
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            Label {
                text: "Waiting for Google sign-in in your browser…"
                textFormat: Text.PlainText
                font.pointSize: 10
            }
        }
        RowLayout {
            Button {
                objectName: "reopenGoogleDriveAuth"
                text: "Open Sign-In Again"
                enabled: section.canOperate
                onClicked: controls.reopenGoogleDriveAuth()
            }
            Button {
                objectName: "cancelGoogleDriveAuth"
                text: "Cancel"
                enabled: section.canOperate
                onClicked: controls.disconnectGoogleDrive()
            }
        }
    }

    }

    // Reconnect needed.
    Component {
        id: laneReconnectView
    ColumnLayout {
        objectName: "laneReconnect"
        LabelledValue {
            label: "Google account"
            valueName: "reconnectAccount"
            value: section.accountText
            Layout.fillWidth: true
        }
        LabelledValue {
            label: "Drive lane status"
            value: "Reconnect needed"
            Layout.fillWidth: true
        }
        Label {
            text: "Google authorization expired or was revoked. Background token refresh is paused until you reconnect."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: 10
            color: section.secondary
            Layout.fillWidth: true
        }
        RowLayout {
            Button {
                objectName: "reconnectGoogleDrive"
                text: "Reconnect Google…"
                highlighted: true
                enabled: section.canOperate
                onClicked: controls.connectGoogleDrive()
            }
            DestructiveButton {
                objectName: "disconnectGoogleDrive"
                text: "Disconnect Google Account"
                enabled: section.canOperate
                onClicked: controls.disconnectGoogleDrive()
            }
        }
    }

    }

    // Connected.
    Component {
        id: laneConnectedView
    ColumnLayout {
        objectName: "laneConnected"
        LabelledValue {
            label: "Google account"
            valueName: "connectedAccount"
            value: section.accountText
            Layout.fillWidth: true
        }
        LabelledValue {
            objectName: "lastPollRow"
            visible: section.lane !== null && section.present(section.lane.lastPollAt)
            label: "Last Drive poll"
            valueName: "lastPollValue"
            value: section.lane !== null && section.present(section.lane.lastPollAt) ? section.lane.lastPollAt : ""
            Layout.fillWidth: true
        }
        LabelledValue {
            objectName: "attentionRow"
            visible: section.lane !== null && section.present(section.lane.lastErrorClass)
            label: "Drive lane status"
            valueName: "attentionValue"
            value: section.lane !== null && section.present(section.lane.lastErrorClass) ? "Attention needed (" + section.lane.lastErrorClass + ")" : ""
            Layout.fillWidth: true
        }
        RowLayout {
            Button {
                objectName: "linkAndroidPhone"
                text: "Link Android Phone…"
                enabled: section.canOperate
                onClicked: controls.showLinkQR()
            }
            DestructiveButton {
                objectName: "disconnectGoogleDrive"
                text: "Disconnect Google Account"
                enabled: section.canOperate
                onClicked: controls.disconnectGoogleDrive()
            }
        }
    }

    }

    // Not connected.
    Component {
        id: laneNotConnectedView
    ColumnLayout {
        objectName: "laneNotConnected"
        LabelledValue {
            label: "Google Drive lane"
            value: "Not connected"
            Layout.fillWidth: true
        }
        LabelledValue {
            objectName: "lastErrorRow"
            visible: section.lane !== null && section.present(section.lane.lastErrorClass)
            label: "Last error"
            valueName: "lastErrorValue"
            value: section.lane !== null && section.present(section.lane.lastErrorClass) ? section.lane.lastErrorClass : ""
            Layout.fillWidth: true
        }
        Button {
            objectName: "connectGoogleDrive"
            text: "Connect Google Account…"
            enabled: section.canOperate
            onClicked: controls.connectGoogleDrive()
        }
    }
    }

    Loader {
        objectName: "laneView"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        Layout.bottomMargin: 8
        sourceComponent: section.laneView === "authorizing" ? laneAuthorizingView
                       : section.laneView === "reconnect" ? laneReconnectView
                       : section.laneView === "connected" ? laneConnectedView
                       : laneNotConnectedView
    }
}
