import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/vorn/qml"
import "Fixtures.js" as F

Item {
    id: root
    width: 1060
    height: 720

TestCase {
    id: testCase
    name: "Sheets"
    when: windowShown

    Component {
        id: viewComponent
        ControlsView { width: 1060; height: 720; active: false }
    }

    function load(state, extraAnswers) {
        var answers = { state: [{ result: state }], "*": [{ result: {} }] }
        for (var k in extraAnswers)
            answers[k] = extraAnswers[k]
        fixture.script(JSON.stringify({ answers: answers }))
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true)
        tryCompare(m, "busy", false)
        fixture.clearLog()
        return v
    }
    function item(v, name) {
        var found = findChild(v, name)
        verify(found !== null, "no item " + name)
        return found
    }
    function editorOf(v) { return item(v, "editorSheet").contentItem }
    function picker(v, tool) { return findChild(editorOf(v), "modePicker-" + tool) }
    function choose(v, tool, text) {
        var p = picker(v, tool)
        var i = p.find(text)
        verify(i >= 0, text)
        p.currentIndex = i
        p.activated(i)
    }
    function options(p) {
        var out = []
        for (var i = 0; i < p.count; ++i)
            out.push(p.textAt(i))
        return out
    }
    function newDraft(v, capabilities) {
        var m = v.controls
        m.chooseRepository()
        tryCompare(item(v, "folderChooser"), "visible", true)
        // The owner's answer, as the dialog's accept gives it.
        m.finishFolderChoice("file://" + fixture.folder("new-repo"))
        item(v, "folderChooser").close()
        tryVerify(function() { return m.draft !== undefined })
        tryCompare(item(v, "editorSheet"), "opened", true)
    }

    function test_newRepositorySaveRule() {
        var state = F.empty()
        state.capabilities = ["t8", "t10", "t11"]
        var v = load(state)
        newDraft(v)
        var e = editorOf(v)
        compare(findChild(e, "editorTitle").text, "Connect this repository")
        compare(findChild(e, "editorRoot").text, fixture.folder("new-repo"))
        compare(findChild(e, "editorTestPlans").text, "No test plans available")
        var save = findChild(e, "editorSave")
        compare(save.text, "Authorize Repository")
        compare(picker(v, "t11").currentText, "Allow in this repository")
        verify(!save.enabled)
        choose(v, "t11", "Disabled")
        verify(save.enabled)
        choose(v, "t11", "Ask each time")
        verify(!save.enabled)
        // t9 is not among the capabilities: its note shows, its picker still works.
        verify(findChild(e, "capabilityNote-t9").visible)
        verify(!findChild(e, "capabilityNote-t8").visible)
        compare(findChild(e, "capabilityNote-t9").text,
                "This capability is not currently selected in the accepted pairing. Saving a mode does not enable the capability.")
        compare(picker(v, "t9").currentText, "Disabled")
        choose(v, "t9", "Ask each time")
        compare(e.modes["t9"], "ask_each_time")
        compare(options(picker(v, "t8")), ["Disabled", "Allow in this repository", "Ask each time"])
        // Cancel discards the copy and closes the sheet.
        mouseClick(findChild(e, "editorCancel"))
        compare(v.controls.draft, undefined)
        tryCompare(item(v, "editorSheet"), "visible", false)
    }

    function test_newRepositoryWithTestPlansOrWithoutT11() {
        var state = F.empty()
        state.capabilities = ["t11"]
        state.available_test_plans = ["unit"]
        var v = load(state)
        newDraft(v)
        verify(findChild(editorOf(v), "editorSave").enabled)
        compare(findChild(editorOf(v), "editorTestPlans").text, "unit")
        v.controls.dismissDraft()
        state.capabilities = []
        state.available_test_plans = []
        // A paired device whose link grants no repository tool (with no device at all the
        // chooser does not open).
        state.paired_devices = [{ pair_id: "p1", device_id: "phone", generation: 1 }]
        v = load(state)
        newDraft(v)
        // Every tool disabled: t11 is "disabled", so the rule does not hold the button.
        verify(findChild(editorOf(v), "editorSave").enabled)
    }

    function test_existingGrantAndUnknownMode() {
        var v = load(F.full())
        var m = v.controls
        m.selectRepository("g1")
        mouseClick(item(v, "editPermissions-g1"))
        tryCompare(item(v, "editorSheet"), "opened", true)
        var e = editorOf(v)
        compare(findChild(e, "editorTitle").text, "Edit repository permissions")
        compare(findChild(e, "editorSave").text, "Save Permissions")
        compare(findChild(e, "editorTestPlans").text, "unit, lint")
        compare(options(picker(v, "t11")),
                ["Disabled", "Allow in this repository", "Ask each time", "Current mode: custom_mode"])
        compare(picker(v, "t11").currentText, "Current mode: custom_mode")
        choose(v, "t11", "Ask each time")
        compare(e.modes["t11"], "ask_each_time")
        compare(options(picker(v, "t11")), ["Disabled", "Allow in this repository", "Ask each time"])
        // An existing grant is never held back.
        verify(findChild(e, "editorSave").enabled)
        // A missing entry shows Disabled.
        m.dismissDraft()
        m.selectRepository("g2")
        var state = F.full()
        state.repositories[1].state = "active"
        v = load(state)
        v.controls.selectRepository("g2")
        mouseClick(item(v, "editPermissions-g2"))
        tryCompare(item(v, "editorSheet"), "opened", true)
        compare(picker(v, "t8").currentText, "Disabled")
    }

    function test_existingGrantIsNeverHeldBackByTheRule() {
        var state = F.empty()
        state.repositories = [F.repository("g5", "active", { modes: { t11: "allow_in_repository" } })]
        var v = load(state)
        v.controls.edit("g5")
        tryCompare(item(v, "editorSheet"), "opened", true)
        compare(findChild(editorOf(v), "editorTestPlans").text, "No test plans available")
        compare(picker(v, "t11").currentText, "Allow in this repository")
        verify(findChild(editorOf(v), "editorSave").enabled)
    }

    function test_saveWhileBusyCannotBeDismissed() {
        var v = load(F.full(), { set_modes: [{ sleep_ms: 1500, result: {} }] })
        var m = v.controls
        m.edit("g1")
        tryCompare(item(v, "editorSheet"), "opened", true)
        var e = editorOf(v)
        choose(v, "t8", "Disabled")
        mouseClick(findChild(e, "editorSave"))
        tryCompare(m, "passwordRequested", true)
        compare(m.passwordReason, "Save the selected Vorn permissions for this repository.")
        m.answerPassword("right horse battery")
        tryCompare(m, "passwordRequested", false)
        verify(m.busy)
        verify(!e.enabled)
        verify(!findChild(e, "editorCancel").enabled)
        verify(!picker(v, "t8").enabled)
        keyClick(Qt.Key_Escape)
        wait(50)
        verify(item(v, "editorSheet").visible)
        verify(m.draft !== undefined)
        // The model clears the draft at the end of its save; the sheet closes.
        tryCompare(m, "busy", false, 10000)
        compare(m.draft, undefined)
        tryCompare(item(v, "editorSheet"), "visible", false)
        var request = fixture.lastRequest("set_modes")
        verify(request.indexOf('"t8":"disabled"') >= 0, request)
        verify(request.indexOf('"t11":"custom_mode"') >= 0, request)
    }

    function test_escapeClosesTheEditorWhenIdle() {
        var v = load(F.full())
        v.controls.edit("g1")
        tryCompare(item(v, "editorSheet"), "opened", true)
        keyClick(Qt.Key_Escape)
        tryCompare(item(v, "editorSheet"), "visible", false)
        compare(v.controls.draft, undefined)
    }

    function test_qrSheet_data() {
        return [
            { tag: "iCloud only", lane: undefined, devices: [], title: "Link your iPhone or iPad",
              instructions: "In Vorn on your iPhone or iPad, open Settings → Quillmar Tallox for Mac → Add Mac and scan this QR. Review and confirm the link on that device. Keep iCloud Drive enabled for Vorn on both devices.",
              count: "The runner currently reports 0 paired device(s)." },
            { tag: "with Android", lane: { connected: true, state: "connected" },
              devices: [{ pair_id: "p1", device_id: "d", generation: 1 }],
              title: "Link your iPhone, iPad, or Android phone",
              instructions: "In Vorn on your iPhone or iPad, open Settings → Quillmar Tallox for Mac → Add Mac; on Android, open Settings > Pairing & approvals > Add a Mac, then scan this QR. Sign in to the same iCloud account (iOS) or the same Google account (Android) on both devices.",
              count: "The runner currently reports 1 paired device(s)." }
        ]
    }
    function test_qrSheet(data) {
        var state = F.empty()
        if (data.lane)
            state.google_drive = data.lane
        state.paired_devices = data.devices
        var png = fixture.qrPng("vorn-link:public-key")
        var v = load(state, { link_qr: [{ result: { png_path: png, paired_devices: [] } }] })
        var m = v.controls
        mouseClick(item(v, "overviewLinkQR"))
        tryCompare(m, "busy", false)
        var sheet = item(v, "qrSheet")
        tryCompare(sheet, "opened", true)
        var content = sheet.contentItem
        compare(findChild(content, "qrTitle").text, data.title)
        compare(findChild(content, "qrInstructions").text, data.instructions)
        compare(findChild(content, "qrCount").text, data.count)
        var image = findChild(content, "qrImage")
        tryCompare(image, "status", Image.Ready)
        verify(image.sourceSize.width > 0)
        verify(!image.smooth)
        compare(image.fillMode, Image.PreserveAspectFit)
        compare(m.notice, "Scan this Mac's link QR in Vorn. Showing the QR does not complete or replace a pairing.")
        // Return presses Done.
        keyClick(Qt.Key_Return)
        tryCompare(sheet, "visible", false)
        compare(m.linkPreview, undefined)
    }

    function test_qrSheetDoesNotStopTheTimer() {
        var png = fixture.qrPng("vorn-link:x")
        var v = load(F.empty(), { link_qr: [{ result: { png_path: png } }] })
        var m = v.controls
        m.showLinkQR()
        tryCompare(item(v, "qrSheet"), "opened", true)
        fixture.clearLog()
        v.active = true
        tryCompare(m, "busy", false)
        v.tick()
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 2)
        mouseClick(findChild(item(v, "qrSheet").contentItem, "qrDone"))
        tryCompare(item(v, "qrSheet"), "visible", false)
    }
}
}
