// The modes of the four repository tools for one folder, before connecting it or saving its
// permissions. The sheet edits its own copy of the draft; saving hands that copy on.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Pane {
    id: editor
    objectName: "repositoryEditor"
    property var draft: null
    property bool busy: false
    signal saveRequested(var draft)
    signal dismissRequested()

    // The editable copy: tool id to mode text.
    property var modes: ({})
    property string draftId: ""
    readonly property var tools: ["t8", "t9", "t10", "t11"]
    readonly property var choices: [
        { text: "Disabled", mode: "disabled" },
        { text: "Allow in this repository", mode: "allow_in_repository" },
        { text: "Ask each time", mode: "ask_each_time" }
    ]
    readonly property bool isNew: !draft || draft.grantId === undefined || draft.grantId === null
    readonly property bool saveEnabled: !(isNew && modes["t11"] !== "disabled"
                                          && (!draft || draft.testPlans.length === 0))

    function copyModes() {
        var out = {}
        if (draft) {
            for (var key in draft.modes)
                out[key] = draft.modes[key]
        }
        modes = out
    }
    function setMode(tool, mode) {
        var out = {}
        for (var key in modes)
            out[key] = modes[key]
        out[tool] = mode
        modes = out
    }
    // A new draft with another identity replaces the copy.
    onDraftChanged: {
        var id = draft ? draft.id : ""
        if (id !== draftId) {
            draftId = id
            copyModes()
        }
    }

    padding: 24
    implicitWidth: 620
    enabled: !busy

    ColumnLayout {
        width: 620 - 48
        spacing: 18

        Label {
            objectName: "editorTitle"
            text: editor.isNew ? "Connect this repository" : "Edit repository permissions"
            textFormat: Text.PlainText
            font.pointSize: 17
            font.weight: Font.DemiBold
        }
        TextEdit {
            objectName: "editorRoot"
            text: editor.draft ? editor.draft.root : ""
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            color: "#1d1d1f"
            Layout.fillWidth: true
        }
        Label {
            text: "Allow in this repository gives standing permission for eligible actions inside this folder. Ask each time requires a separate decision. Disabled prevents that tool from using the repository."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Repeater {
            model: editor.tools
            delegate: ColumnLayout {
                id: toolBlock
                required property string modelData
                readonly property string current: editor.modes[modelData] !== undefined ? editor.modes[modelData] : "disabled"
                readonly property bool standard: current === "disabled" || current === "allow_in_repository"
                                                 || current === "ask_each_time"
                readonly property var options: standard ? editor.choices
                    : editor.choices.concat([{ text: "Current mode: " + current, mode: current }])
                spacing: 4
                Layout.fillWidth: true
                RowLayout {
                    Label {
                        text: toolBlock.modelData
                        textFormat: Text.PlainText
                        Layout.preferredWidth: 40
                    }
                    ComboBox {
                        objectName: "modePicker-" + toolBlock.modelData
                        model: toolBlock.options
                        textRole: "text"
                        valueRole: "mode"
                        Layout.preferredWidth: 300
                        currentIndex: {
                            for (var i = 0; i < toolBlock.options.length; ++i) {
                                if (toolBlock.options[i].mode === toolBlock.current)
                                    return i
                            }
                            return 0
                        }
                        onActivated: (index) => editor.setMode(toolBlock.modelData, toolBlock.options[index].mode)
                    }
                }
                Label {
                    objectName: "capabilityNote-" + toolBlock.modelData
                    visible: !editor.draft || editor.draft.availableCapabilities.indexOf(toolBlock.modelData) < 0
                    text: "This capability is not currently selected in the accepted pairing. Saving a mode does not enable the capability."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pointSize: 8
                    color: "#6b6b70"
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            spacing: 8
            Label {
                text: "Runner-defined test plans"
                textFormat: Text.PlainText
                color: "#6b6b70"
            }
            TextEdit {
                objectName: "editorTestPlans"
                text: editor.draft && editor.draft.testPlans.length > 0 ? editor.draft.testPlans.join(", ")
                                                                        : "No test plans available"
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                color: "#1d1d1f"
                Layout.fillWidth: true
            }
        }
        Label {
            text: "The Mac runner validates the repository, selected capabilities and current pairing before saving or executing. Existing saved choices are preserved unless you change them here."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: 10
            color: "#6b6b70"
            Layout.fillWidth: true
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "editorCancel"
                text: "Cancel"
                onClicked: editor.dismissRequested()
            }
            Button {
                objectName: "editorSave"
                text: editor.isNew ? "Authorize Repository" : "Save Permissions"
                highlighted: true
                enabled: editor.saveEnabled
                onClicked: editor.saveRequested({ id: editor.draft.id, modes: editor.modes })
            }
        }
    }
}
