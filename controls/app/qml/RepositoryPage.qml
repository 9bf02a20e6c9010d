// One connected repository as the runner holds it, with edit, reauthorize and revoke.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: page
    objectName: "repositoryPage"
    required property var controls
    required property var record
    readonly property bool canOperate: controls.connected && !controls.busy
    readonly property color secondary: "#6b6b70"
    spacing: 18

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

    Label {
        text: "Repository permissions"
        textFormat: Text.PlainText
        font.pointSize: 17
        font.weight: Font.DemiBold
    }
    TextEdit {
        objectName: "repositoryRoot"
        text: record.root
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        color: "#1d1d1f"
        Layout.fillWidth: true
    }
    LabelledValue {
        label: "State"
        valueName: "repositoryState"
        value: record.state
        Layout.fillWidth: true
    }
    LabelledValue {
        label: "Permission revision"
        valueName: "repositoryEpoch"
        value: record.epoch
        Layout.fillWidth: true
    }
    LabelledValue {
        objectName: "testPlansRow"
        visible: record.hasTestPlans
        label: "Permitted test plans"
        valueName: "testPlansValue"
        value: record.testPlansText
        Layout.fillWidth: true
    }
    Repeater {
        objectName: "modeRows"
        model: record.modeRows
        delegate: LabelledValue {
            required property var modelData
            objectName: "mode-" + modelData.tool
            label: modelData.tool
            value: modelData.text
            Layout.fillWidth: true
        }
    }
    RowLayout {
        Button {
            objectName: "reauthorizeRepository-" + record.grantId
            visible: record.needsReauthorization
            text: "Reauthorize Repository…"
            highlighted: true
            enabled: page.canOperate
            onClicked: controls.reauthorize(record.grantId)
        }
        Button {
            objectName: "editPermissions-" + record.grantId
            visible: !record.needsReauthorization
            text: "Edit Permissions…"
            enabled: page.canOperate
            onClicked: controls.edit(record.grantId)
        }
        DestructiveButton {
            objectName: "revokeRepository-" + record.grantId
            text: "Revoke Repository"
            enabled: page.canOperate && !record.revoked
            onClicked: controls.revoke(record.grantId)
        }
    }
    Label {
        text: "Revocation prevents new actions. The runner reports what has already happened and whether a running test was cancelled."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: 10
        color: page.secondary
        Layout.fillWidth: true
    }
}
