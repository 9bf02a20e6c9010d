// The content of the one window: sidebar, connection banner, toolbar, the page of the current
// selection, the two sheets, the error alert, the owner's password prompt, the folder chooser
// and the three refresh triggers. Everything is derived from the model object.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs
import QtQuick.Controls.impl

Item {
    id: view
    objectName: "controlsView"

    required property var controls
    // The window scene is active (the app is in front).
    property bool active: Qt.application.state === Qt.ApplicationActive
    readonly property bool canOperate: controls.connected && !controls.busy
    readonly property color secondary: "#6b6b70"

    // The File menu's commands; the window's menu bar shows them.
    property alias linkAction: linkAction
    property alias connectAction: connectAction
    property alias refreshAction: refreshAction
    property alias refreshTimer: refreshTick

    implicitWidth: 1060
    implicitHeight: 720

    // Trigger 3: every tick, only while active, reachable, idle and without an open editor.
    function tick() {
        if (view.active && controls.connected && !controls.busy && !controls.draft)
            controls.periodicRefresh()
    }

    // Trigger 1 and trigger 2.
    Component.onCompleted: controls.refresh()
    onActiveChanged: if (active) controls.refresh()

    Timer {
        id: refreshTick
        objectName: "refreshTick"
        interval: 3000
        repeat: true
        running: true
        onTriggered: view.tick()
    }

    Action {
        id: linkAction
        objectName: "linkCommand"
        text: "Link iPhone or iPad…"
        enabled: view.canOperate
        onTriggered: controls.showLinkQR()
    }
    Action {
        id: connectAction
        objectName: "connectCommand"
        text: "Connect Repository…"
        shortcut: "Ctrl+O"
        enabled: view.canOperate
        onTriggered: controls.chooseRepository()
    }
    Action {
        id: refreshAction
        objectName: "refreshCommand"
        text: "Refresh Vorn State"
        shortcut: "Ctrl+R"
        enabled: !controls.busy
        onTriggered: controls.refresh()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ToolBar {
            objectName: "toolbar"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "toolbarLinkQR"
                    text: "Link iPhone or iPad"
                    icon.source: "qrc:/vorn/icons/qrcode.svg"
                    display: AbstractButton.TextBesideIcon
                    enabled: view.canOperate
                    onClicked: controls.showLinkQR()
                }
                ToolButton {
                    objectName: "toolbarConnectRepository"
                    text: "Connect Repository"
                    icon.name: "folder-new"
                    display: AbstractButton.TextBesideIcon
                    enabled: view.canOperate
                    onClicked: controls.chooseRepository()
                }
                ToolButton {
                    objectName: "toolbarRefresh"
                    text: "Refresh"
                    icon.name: "view-refresh"
                    display: AbstractButton.TextBesideIcon
                    enabled: !controls.busy
                    onClicked: controls.refresh()
                }
            }
        }

        SplitView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: Qt.Horizontal

            ScrollView {
                id: sidebar
                objectName: "sidebar"
                SplitView.minimumWidth: 240
                SplitView.preferredWidth: 280
                clip: true
                contentWidth: availableWidth

                ColumnLayout {
                    width: sidebar.availableWidth
                    spacing: 2

                    ItemDelegate {
                        objectName: "sidebarOverview"
                        Layout.fillWidth: true
                        text: "Overview"
                        icon.source: "qrc:/vorn/icons/slider.horizontal.3.svg"
                        highlighted: controls.selectionKind === "overview"
                        onClicked: controls.selectOverview()
                    }

                    Label {
                        objectName: "sectionRepositories"
                        text: "Repositories"
                        textFormat: Text.PlainText
                        font.bold: true
                        color: view.secondary
                        leftPadding: 12
                        topPadding: 10
                    }
                    Repeater {
                        objectName: "repositoryRows"
                        model: controls.repositoryRows
                        delegate: ItemDelegate {
                            id: repositoryRow
                            required property var record
                            objectName: "sidebarRepository-" + record.grantId
                            Layout.fillWidth: true
                            highlighted: controls.selectionKind === "repository"
                                         && controls.selectionId === record.grantId
                            onClicked: controls.selectRepository(record.grantId)
                            contentItem: ColumnLayout {
                                spacing: 1
                                Label {
                                    objectName: "name"
                                    text: repositoryRow.record.rootName
                                    textFormat: Text.PlainText
                                    elide: Text.ElideMiddle
                                    Layout.fillWidth: true
                                }
                                Label {
                                    objectName: "state"
                                    text: repositoryRow.record.state
                                    textFormat: Text.PlainText
                                    font.pointSize: 8
                                    color: view.secondary
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }

                    Label {
                        objectName: "repositoriesLeftOut"
                        visible: controls.repositoriesLeftOutText !== ""
                        text: controls.repositoriesLeftOutText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        color: view.secondary
                        leftPadding: 12
                        topPadding: 6
                    }

                    Label {
                        objectName: "sectionPendingActions"
                        text: "Pending actions"
                        textFormat: Text.PlainText
                        font.bold: true
                        color: view.secondary
                        leftPadding: 12
                        topPadding: 10
                    }
                    Repeater {
                        objectName: "pendingRows"
                        model: controls.pendingRows
                        delegate: actionRow
                    }

                    Label {
                        objectName: "sectionActivity"
                        text: "Activity and receipts"
                        textFormat: Text.PlainText
                        font.bold: true
                        color: view.secondary
                        leftPadding: 12
                        topPadding: 10
                    }
                    Repeater {
                        objectName: "activityRows"
                        model: controls.activityRows
                        delegate: actionRow
                    }
                    Label {
                        objectName: "olderActions"
                        visible: controls.olderActionsText !== ""
                        text: controls.olderActionsText
                        textFormat: Text.PlainText
                        color: view.secondary
                        leftPadding: 12
                        topPadding: 6
                    }
                }
            }

            ColumnLayout {
                objectName: "detailColumn"
                SplitView.fillWidth: true
                spacing: 0

                RowLayout {
                    id: banner
                    objectName: "connectionBanner"
                    Layout.fillWidth: true
                    Layout.margins: 12
                    // The spinner comes and goes without moving the page below.
                    Layout.minimumHeight: 20
                    Accessible.role: Accessible.StaticText
                    Accessible.name: bannerText.text
                    IconImage {
                        objectName: "bannerIcon"
                        name: controls.connected ? "emblem-default" : "dialog-warning"
                        sourceSize: Qt.size(16, 16)
                    }
                    Label {
                        id: bannerText
                        objectName: "bannerText"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        text: controls.connected ? "Connected to Vorn on this Mac"
                              : controls.installed ? "Owner service unavailable — refresh to reconnect"
                              : "Owner service unavailable — refresh to reconnect. This Vorn Controls is not installed: install it as root with “cmake --install <build folder>” and open the installed one."
                    }
                    Item { Layout.fillWidth: true }
                    BusyIndicator {
                        objectName: "busySpinner"
                        visible: controls.busy
                        running: controls.busy
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                    }
                    Label {
                        objectName: "lastRefreshed"
                        visible: controls.lastRefreshedText !== ""
                        text: controls.lastRefreshedText
                        textFormat: Text.PlainText
                        font.pointSize: 8
                        color: view.secondary
                        ToolTip.visible: refreshedHover.hovered
                        ToolTip.text: "Last authoritative state received from the runner"
                        HoverHandler { id: refreshedHover }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: "#d0d0d4"
                }

                ScrollView {
                    id: detailScroll
                    objectName: "detailScroll"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

                    ColumnLayout {
                        objectName: "detail"
                        x: 24
                        y: 24
                        width: detailScroll.availableWidth - 48
                        spacing: 20

                        Label {
                            objectName: "notice"
                            visible: controls.notice !== undefined && controls.notice !== null
                            text: controls.notice !== undefined && controls.notice !== null ? controls.notice : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pointSize: 10
                            color: view.secondary
                            Layout.fillWidth: true
                        }

                        OverviewPage {
                            visible: controls.selectionKind === "overview"
                            controls: view.controls
                            Layout.fillWidth: true
                        }

                        Loader {
                            id: repositoryDetail
                            readonly property var record: controls.selectedRepository !== undefined
                                ? controls.selectedRepository : null
                            active: record !== null
                            visible: active
                            Layout.fillWidth: true
                            sourceComponent: RepositoryPage {
                                controls: view.controls
                                record: repositoryDetail.record
                            }
                        }
                        Label {
                            objectName: "repositoryGone"
                            visible: controls.selectionKind === "repository" && repositoryDetail.record === null
                            text: "This repository is no longer in the current runner state."
                            textFormat: Text.PlainText
                        }

                        Loader {
                            id: actionDetail
                            readonly property var record: controls.selectedAction !== undefined
                                ? controls.selectedAction : null
                            active: record !== null
                            visible: active
                            Layout.fillWidth: true
                            sourceComponent: ActionPage {
                                controls: view.controls
                                record: actionDetail.record
                            }
                        }
                        Label {
                            objectName: "actionGone"
                            visible: controls.selectionKind === "action" && actionDetail.record === null
                            text: "This action is no longer in the current runner state."
                            textFormat: Text.PlainText
                        }

                        Item { Layout.preferredHeight: 24 }
                    }
                }
            }
        }
    }

    Component {
        id: actionRow
        ItemDelegate {
            id: row
            required property var record
            objectName: "sidebarAction-" + record.actionId
            Layout.fillWidth: true
            highlighted: controls.selectionKind === "action" && controls.selectionId === record.actionId
            onClicked: controls.selectAction(record.actionId)
            contentItem: ActionLabel { record: row.record }
        }
    }

    // ------------------------------------------------------------------ sheets and dialogs

    Popup {
        id: editorSheet
        objectName: "editorSheet"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        modal: true
        focus: true
        padding: 0
        closePolicy: controls.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
        // A system close (Escape) clears the draft as well.
        onClosed: if (controls.draft) controls.dismissDraft()
        contentItem: RepositoryEditor {
            id: editor
            draft: controls.draft ? controls.draft : null
            busy: controls.busy
            onSaveRequested: (edited) => controls.save(edited)
            onDismissRequested: controls.dismissDraft()
        }
    }

    Popup {
        id: qrSheet
        objectName: "qrSheet"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        // Ideally 620 × 720, at least 480 × 580, never beyond the window.
        width: Math.max(480, Math.min(620, parent ? parent.width : 620))
        height: Math.max(580, Math.min(720, parent ? parent.height : 720))
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        onClosed: if (controls.linkPreview) controls.dismissLinkPreview()
        contentItem: LinkQRSheet {
            preview: controls.linkPreview ? controls.linkPreview : null
            pairedDevices: controls.pairedDevices !== undefined && controls.pairedDevices !== null
                ? controls.pairedDevices
                : (controls.linkPreview ? controls.linkPreview.pairedDevices : [])
            googleDriveConnected: controls.googleDrive ? controls.googleDrive.isActiveLane : false
            onDismissRequested: controls.dismissLinkPreview()
        }
    }

    Dialog {
        id: alert
        objectName: "alert"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        modal: true
        title: "Vorn Controls"
        width: 420
        focus: true
        closePolicy: Popup.CloseOnEscape
        onClosed: controls.dismissError()
        contentItem: Label {
            objectName: "alertMessage"
            text: controls.errorMessage !== undefined && controls.errorMessage !== null ? controls.errorMessage : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "alertOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }

    Dialog {
        id: passwordDialog
        objectName: "passwordDialog"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        modal: true
        title: "Vorn Controls"
        closePolicy: Popup.CloseOnEscape
        onOpened: passwordField.forceActiveFocus()
        onAccepted: {
            controls.answerPassword(passwordField.text)
            passwordField.clear()
        }
        onRejected: {
            passwordField.clear()
            controls.cancelPassword()
        }
        contentItem: ColumnLayout {
            spacing: 10
            Label {
                objectName: "passwordReason"
                text: controls.passwordReason
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.preferredWidth: 360
            }
            TextField {
                id: passwordField
                objectName: "passwordField"
                echoMode: TextInput.Password
                placeholderText: "Password"
                Layout.fillWidth: true
                onAccepted: passwordDialog.accept()
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "passwordCancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "passwordOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    FolderDialog {
        id: folderChooser
        objectName: "folderChooser"
        onAccepted: controls.finishFolderChoice(selectedFolder)
        onRejected: controls.finishFolderChoice("")
    }

    Connections {
        target: controls
        function onDraftChanged() {
            if (controls.draft)
                editorSheet.open()
            else
                editorSheet.close()
        }
        function onLinkPreviewChanged() {
            if (controls.linkPreview)
                qrSheet.open()
            else
                qrSheet.close()
        }
        function onErrorMessageChanged() {
            if (controls.errorMessage !== undefined && controls.errorMessage !== null)
                alert.open()
            else
                alert.close()
        }
        function onPasswordRequestChanged() {
            if (controls.passwordRequested)
                passwordDialog.open()
            else
                passwordDialog.close()
        }
        function onFolderChoiceRequested(title, message, confirm, startFolder) {
            folderChooser.title = title
            folderChooser.acceptLabel = confirm
            if (startFolder.toString() !== "")
                folderChooser.currentFolder = startFolder
            folderChooser.open()
        }
    }
}
