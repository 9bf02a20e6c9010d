// One repository action: what the runner prepared, the decision and cancel buttons while it
// waits or runs, and its receipt.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: page
    objectName: "actionPage"
    required property var controls
    required property var record
    // The action as read whole from the runner once it is; the state lists it without its
    // file texts, and the owner approves only what this page showed whole.
    readonly property var shown: controls.review && controls.review.actionId === record.actionId
        ? controls.review : record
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
        text: "Repository action"
        textFormat: Text.PlainText
        font.pointSize: 17
        font.weight: Font.DemiBold
    }
    LabelledValue {
        label: "Tool"
        valueName: "actionTool"
        value: record.tool
        Layout.fillWidth: true
    }
    LabelledValue {
        label: "State"
        valueName: "actionStateValue"
        value: record.state
        Layout.fillWidth: true
    }
    LabelledValue {
        label: "Action"
        valueName: "actionId"
        value: record.actionIdText
        Layout.fillWidth: true
    }
    TextEdit {
        objectName: "actionRoot"
        text: record.repositoryRoot
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        color: "#1d1d1f"
        Layout.fillWidth: true
    }
    JsonPanel {
        objectName: "reviewPanel"
        visible: page.shown.hasDisplay
        title: "Runner review"
        text: page.shown.displayText
        Layout.fillWidth: true
    }
    JsonPanel {
        objectName: "argumentsPanel"
        visible: page.shown.hasArguments
        title: "Exact normalized arguments"
        text: page.shown.argumentsText
        Layout.fillWidth: true
    }
    Button {
        objectName: "readWholeAction"
        visible: record.awaitingDecision && page.shown.textsLeftOut
        text: "Show Complete Action"
        enabled: page.canOperate
        onClicked: controls.reviewAction(record.actionId)
    }
    Label {
        objectName: "decisionText"
        visible: record.awaitingDecision
        text: "Review the complete action above. Approval applies only to this action; it does not change standing repository permissions."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        objectName: "decisionRow"
        visible: record.awaitingDecision
        enabled: page.canOperate
        Button {
            objectName: "approveAction"
            text: "Approve Exact Action"
            highlighted: true
            enabled: (page.shown.hasDisplay || page.shown.hasArguments) && !page.shown.textsLeftOut
            onClicked: controls.decide(record.actionId, true)
        }
        DestructiveButton {
            objectName: "declineAction"
            text: "Decline"
            onClicked: controls.decide(record.actionId, false)
        }
    }
    DestructiveButton {
        objectName: "cancelAction"
        visible: record.cancellable
        text: "Cancel Action"
        enabled: page.canOperate
        onClicked: controls.cancelAction(record.actionId)
    }
    Label {
        objectName: "noReceipt"
        visible: !record.hasReceipt
        text: "No receipt has been returned for this action."
        textFormat: Text.PlainText
        color: page.secondary
    }
    JsonPanel {
        objectName: "receiptPanel"
        visible: record.hasReceipt
        title: "Runner receipt"
        text: record.receiptText
        Layout.fillWidth: true
    }
}
