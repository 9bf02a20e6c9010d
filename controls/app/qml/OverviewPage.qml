// What the detail column shows for the overview: the runner's capabilities, paired devices and
// links needing a relink, the Android phones section, the counts and the first-repository
// button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: page
    objectName: "overviewPage"
    required property var controls
    readonly property bool canOperate: controls.connected && !controls.busy
    readonly property color secondary: "#6b6b70"
    readonly property bool hasPaired: controls.pairedDevices !== undefined && controls.pairedDevices !== null
    // The runner cannot read its paired devices now: their count and the capabilities they
    // grant are unknown, never zero.
    readonly property bool pairedUnknown: controls.pairedDevicesUnknown !== undefined
                                          && controls.pairedDevicesUnknown !== null
    readonly property bool hasAttention: controls.attentionDevices !== undefined
                                         && controls.attentionDevices !== null
                                         && controls.attentionDevices.length > 0
    spacing: 20

    component LabelledValue: RowLayout {
        property alias label: labelText.text
        property alias value: valueText.text
        property alias valueName: valueText.objectName
        spacing: 8
        Label {
            id: labelText
            textFormat: Text.PlainText
            color: page.secondary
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

    component DeviceRow: RowLayout {
        property var device
        property string buttonPrefix
        property bool emphasised: false
        spacing: 8
        TextEdit {
            objectName: "deviceText"
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            text: device.deviceId + " \u00b7 generation " + device.generation
            font.pointSize: 8
            font.weight: emphasised ? Font.Medium : Font.Normal
            color: "#1d1d1f"
        }
        Item { Layout.fillWidth: true }
        DestructiveButton {
            objectName: buttonPrefix + device.pairId
            text: "Unlink"
            font.pointSize: 8
            enabled: page.canOperate
            onClicked: page.controls.unlinkDevice(device.pairId)
        }
    }

    Label {
        objectName: "overviewTitle"
        text: "Your repositories, your choices"
        textFormat: Text.PlainText
        font.pointSize: 20
        font.weight: Font.DemiBold
    }
    Label {
        text: "Connect a repository once and choose which selected tools may use it. “Allow in this repository” runs eligible actions without another approval prompt. “Ask each time” puts the exact action here for review on your Mac or a supported paired iPhone or iPad."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    LabelledValue {
        Layout.fillWidth: true
        label: "Capabilities reported by the runner"
        valueName: "capabilitiesValue"
        value: page.pairedUnknown ? "unknown (" + controls.pairedDevicesUnknown + ")"
                                  : controls.capabilities.join(", ")
    }
    Button {
        objectName: "overviewLinkQR"
        text: "Link iPhone or iPad…"
        enabled: page.canOperate
        onClicked: controls.showLinkQR()
    }

    LabelledValue {
        visible: page.hasPaired
        Layout.fillWidth: true
        label: "Paired devices reported by the runner"
        valueName: "pairedDevicesCount"
        value: !page.hasPaired ? ""
               : page.pairedUnknown ? "unknown (" + controls.pairedDevicesUnknown + ")"
               : String(controls.pairedDevices.length)
    }
    Repeater {
        objectName: "pairedDeviceRows"
        model: page.hasPaired ? controls.pairedDevices : []
        delegate: DeviceRow {
            required property var modelData
            Layout.fillWidth: true
            device: modelData
            buttonPrefix: "unlinkDevice-"
        }
    }

    LabelledValue {
        visible: page.hasAttention
        Layout.fillWidth: true
        label: "Links needing relink"
        valueName: "attentionCount"
        value: page.hasAttention ? String(controls.attentionDevices.length) : ""
    }
    Repeater {
        objectName: "attentionRows"
        model: page.hasAttention ? controls.attentionDevices : []
        delegate: ColumnLayout {
            required property var modelData
            spacing: 4
            Layout.fillWidth: true
            DeviceRow {
                Layout.fillWidth: true
                device: modelData
                buttonPrefix: "unlinkAttentionDevice-"
                emphasised: true
            }
            Label {
                objectName: "attentionReason"
                text: modelData.reason
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: 8
                color: page.secondary
                Layout.fillWidth: true
            }
        }
    }

    GroupBox {
        objectName: "androidPhonesSection"
        title: "Android phones"
        Layout.fillWidth: true
        AndroidPhonesSection {
            width: parent.width
            controls: page.controls
        }
    }

    LabelledValue {
        Layout.fillWidth: true
        label: "Connected repositories"
        valueName: "connectedRepositoriesValue"
        value: String(controls.repositoryCount)
    }
    LabelledValue {
        Layout.fillWidth: true
        label: "Pending or running actions"
        valueName: "inFlightValue"
        value: String(controls.inFlightCount)
    }
    Button {
        objectName: "chooseRepository"
        visible: controls.repositoryCount === 0
        text: "Choose a Repository…"
        highlighted: true
        enabled: page.canOperate
        onClicked: controls.chooseRepository()
    }
    Label {
        text: "Approving an action is not proof it succeeded. Open its activity entry to see the runner's state and receipt."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: 10
        color: page.secondary
        Layout.fillWidth: true
    }
}
