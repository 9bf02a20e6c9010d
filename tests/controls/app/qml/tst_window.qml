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
    name: "Window"
    when: windowShown

    Component {
        id: viewComponent
        ControlsView { width: 1060; height: 720; active: false }
    }

    function load(state) {
        fixture.serve(JSON.stringify(state))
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
    function rows(v, repeater) { return item(v, repeater).count }
    function names(v, repeater) {
        var r = item(v, repeater), out = []
        for (var i = 0; i < r.count; ++i)
            out.push(r.itemAt(i).objectName)
        return out
    }

    function test_emptyStateShowsOverviewAndThreeEmptySections() {
        var v = load(F.empty())
        verify(item(v, "sidebarOverview").visible)
        compare(item(v, "sidebarOverview").text, "Overview")
        compare(item(v, "sectionRepositories").text, "Repositories")
        compare(item(v, "sectionPendingActions").text, "Pending actions")
        compare(item(v, "sectionActivity").text, "Activity and receipts")
        compare(rows(v, "repositoryRows"), 0)
        compare(rows(v, "pendingRows"), 0)
        compare(rows(v, "activityRows"), 0)
        verify(item(v, "overviewPage").visible)
        compare(item(v, "overviewTitle").text, "Your repositories, your choices")
        compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
        verify(item(v, "lastRefreshed").text !== "")
        verify(item(v, "chooseRepository").visible)
        verify(item(v, "chooseRepository").enabled)
        compare(item(v, "connectedRepositoriesValue").text, "0")
        compare(item(v, "inFlightValue").text, "0")
        compare(item(v, "capabilitiesValue").text, "")
        verify(!item(v, "pairedDevicesCount").parent.visible)
    }

    function test_actionsSplitIntoPendingAndActivity() {
        var v = load(F.full())
        compare(names(v, "pendingRows"), ["sidebarAction-a1", "sidebarAction-a2", "sidebarAction-a5"])
        compare(names(v, "activityRows"), ["sidebarAction-a3", "sidebarAction-a4", "sidebarAction-a6"])
        compare(item(v, "inFlightValue").text, "3")
        // The label: tool, a middle dot, the folder's name; then the state.
        var label = findChild(item(v, "sidebarAction-a4"), "actionTitle")
        compare(label.text, "t10 \u00b7 rootless")
        compare(findChild(item(v, "sidebarAction-a1"), "actionState").text, "approval_required")
    }

    function test_actionLabelTakesTheLastPathComponent_data() {
        return [
            { tag: "plain", root: "/home/owner/alpha", name: "alpha" },
            { tag: "trailing slash", root: "/home/owner/beta/", name: "beta" },
            { tag: "doubled slashes", root: "/home//gamma//", name: "gamma" },
            { tag: "no slash", root: "rootless", name: "rootless" },
            { tag: "the root folder", root: "/", name: "/" }
        ]
    }
    function test_actionLabelTakesTheLastPathComponent(data) {
        var state = F.empty()
        state.actions = [F.action("x", "failed", { tool: "t9", repository_root: data.root })]
        var v = load(state)
        compare(findChild(item(v, "sidebarAction-x"), "actionTitle").text, "t9 \u00b7 " + data.name)
    }

    function test_repositoryRowsShowTheLastPathComponent() {
        var v = load(F.full())
        compare(findChild(item(v, "sidebarRepository-g1"), "name").text, "alpha")
        compare(findChild(item(v, "sidebarRepository-g2"), "name").text, "alpha")
        compare(findChild(item(v, "sidebarRepository-g2"), "state").text, "revoked")
        compare(item(v, "connectedRepositoriesValue").text, "2")
        verify(!item(v, "chooseRepository").visible)
        compare(item(v, "capabilitiesValue").text, "t8, t9, t10, t11")
    }

    function test_devices_data() {
        return [
            { tag: "absent list", devices: undefined, count: null, rows: [] },
            { tag: "empty list", devices: [], count: "0", rows: [] },
            { tag: "two with one device id",
              devices: [{ pair_id: "p1", device_id: "same", generation: 2 }, { pair_id: "p2", device_id: "same", generation: 9 }],
              count: "2", rows: ["same \u00b7 generation 2", "same \u00b7 generation 9"] }
        ]
    }
    function test_devices(data) {
        var state = F.empty()
        if (data.devices !== undefined)
            state.paired_devices = data.devices
        var v = load(state)
        var count = item(v, "pairedDevicesCount")
        compare(count.parent.visible, data.count !== null)
        if (data.count !== null)
            compare(count.text, data.count)
        compare(rows(v, "pairedDeviceRows"), data.rows.length)
        for (var i = 0; i < data.rows.length; ++i) {
            var row = item(v, "pairedDeviceRows").itemAt(i)
            compare(findChild(row, "deviceText").text, data.rows[i])
        }
        if (data.rows.length === 2) {
            verify(item(v, "unlinkDevice-p1").enabled)
            verify(item(v, "unlinkDevice-p2").enabled)
        }
    }

    function test_largestGenerationIsUnsigned() {
        fixture.serve('{"repositories":[],"actions":[],"capabilities":[],"paired_devices":[{"pair_id":"p","device_id":"d","generation":18446744073709551615}]}')
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true)
        compare(findChild(item(v, "pairedDeviceRows").itemAt(0), "deviceText").text, "d \u00b7 generation 18446744073709551615")
    }

    function test_attentionRowsAndMarkupShownLiterally() {
        var v = load(F.full())
        compare(item(v, "attentionCount").text, "1")
        var row = item(v, "attentionRows").itemAt(0)
        compare(findChild(row, "attentionReason").text, "<b>relink</b> needed")
        compare(findChild(row, "attentionReason").textFormat, Text.PlainText)
        verify(item(v, "unlinkAttentionDevice-p3") !== null)
        var state = F.empty()
        state.attention_devices = []
        v = load(state)
        verify(!item(v, "attentionCount").parent.visible)
        compare(rows(v, "attentionRows"), 0)
    }

    // Runner texts carrying markup show literally; nothing named in an <img> is fetched.
    function test_markupFromTheRunnerIsShownAsText() {
        var img = '<img src="http://127.0.0.1:' + fixture.listen() + '/x.png">'
        var state = F.empty()
        state.capabilities = [img]
        state.paired_devices = [{ pair_id: "p1", device_id: img, generation: 1 }]
        state.attention_devices = [{ pair_id: "p2", device_id: img, generation: 1, reason: img }]
        state.repositories = [F.repository("g1", img, { root: "/r/" + img })]
        state.actions = [F.action("a1", img, { tool: img, repository_root: img, display: { t: img } })]
        state.google_drive = { connected: true, state: "connected", email: img, last_error_class: img, last_poll_at: img }
        var v = load(state)
        var m = v.controls
        verify(item(v, "capabilitiesValue").text === img)
        compare(findChild(item(v, "pairedDeviceRows").itemAt(0), "deviceText").text, img + " · generation 1")
        compare(findChild(item(v, "attentionRows").itemAt(0), "attentionReason").text, img)
        compare(item(v, "lastPollValue").text, img)
        m.selectRepository("g1")
        compare(item(v, "repositoryState").text, img)
        m.selectAction("a1")
        compare(item(v, "actionStateValue").text, img)
        fixture.script(JSON.stringify({ answers: { state: [{ error: img }] } }))
        m.refresh()
        tryCompare(m, "errorMessage", img)
        tryCompare(item(v, "alert"), "opened", true)
        compare(item(v, "alert").contentItem.text, img)
        wait(500)
        compare(fixture.connections(), 0)
    }

    function test_unlinkSendsThePairIdAfterThePassword() {
        var v = load(F.full())
        var m = v.controls
        mouseClick(item(v, "unlinkDevice-p2"))
        tryCompare(m, "passwordRequested", true)
        compare(m.passwordReason, "Unlink this paired device from Vorn on this Mac.")
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false)
        compare(fixture.methods(), ["unlink_device", "state"])
        verify(fixture.lastRequest("unlink_device").indexOf('"pair_id":"p2"') >= 0)
    }

    function test_everyButtonDisabledWhileDisconnected() {
        var v = load(F.full())
        var m = v.controls
        fixture.script('{"answers": {"state": [{"close": true}]}}')
        m.refresh()
        tryCompare(m, "connected", false)
        tryCompare(m, "busy", false)
        // This program is not installed for its identity: the banner names the install step.
        verify(!m.installed)
        compare(item(v, "bannerText").text, "Owner service unavailable — refresh to reconnect. This Vorn Controls is not installed: install it as root with “cmake --install <build folder>” and open the installed one.")
        // The alert shows the client's text.
        var alert = item(v, "alert")
        tryCompare(alert, "opened", true)
        compare(alert.title, "Vorn Controls")
        compare(alert.contentItem.text,
                "The owner connection closed before a complete response arrived. Refresh to check whether the request was accepted.")
        compare(alert.contentItem.textFormat, Text.PlainText)
        mouseClick(findChild(alert.footer, "alertOK"))
        compare(m.errorMessage, undefined)
        tryCompare(alert, "visible", false)
        var off = ["toolbarLinkQR", "toolbarConnectRepository", "overviewLinkQR", "unlinkDevice-p1",
                   "unlinkAttentionDevice-p3", "connectGoogleDrive"]
        for (var i = 0; i < off.length; ++i)
            verify(!item(v, off[i]).enabled, off[i])
        verify(item(v, "toolbarRefresh").enabled)
        verify(!v.linkAction.enabled)
        verify(!v.connectAction.enabled)
        verify(v.refreshAction.enabled)
        // The counts still show the last state loaded.
        compare(item(v, "connectedRepositoriesValue").text, "2")
        // The timer never refreshes while disconnected, even when active.
        // Coming to the front retries (trigger 2); the timer does not.
        fixture.clearLog()
        v.active = true
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 1)
        verify(!m.connected)
        fixture.clearLog()
        v.tick()
        wait(200)
        compare(fixture.count("state"), 0)
    }

    function test_busyDisablesEverythingAndShowsTheSpinner() {
        var v = load(F.empty())
        var m = v.controls
        fixture.script('{"answers": {"state": [{"sleep_ms": 1500, "result": {"repositories": [], "actions": [], "capabilities": []}}]}}')
        m.refresh()
        verify(m.busy)
        verify(item(v, "busySpinner").visible)
        verify(!item(v, "toolbarRefresh").enabled)
        verify(!item(v, "toolbarLinkQR").enabled)
        verify(!item(v, "chooseRepository").enabled)
        verify(!v.refreshAction.enabled)
        verify(!v.linkAction.enabled)
        verify(!v.connectAction.enabled)
        tryCompare(m, "busy", false, 10000)
        verify(!item(v, "busySpinner").visible)
    }

    function test_shortcuts() {
        var state = F.empty()
        state.capabilities = ["t8"]
        var v = load(state)
        var m = v.controls
        v.forceActiveFocus()
        keySequence("Ctrl+R")
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 1)
        // Ctrl+O opens the chooser only when enabled.
        var chooser = findChild(v, "folderChooser")
        keySequence("Ctrl+O")
        tryCompare(chooser, "visible", true)
        chooser.reject()
        tryCompare(chooser, "visible", false)
        fixture.script('{"answers": {"state": [{"close": true}]}}')
        m.refresh()
        tryCompare(m, "connected", false)
        m.dismissError()
        keySequence("Ctrl+O")
        wait(100)
        verify(!chooser.visible)
    }

    // Without a linked iPhone or iPad the runner refuses every grant: connecting (the overview's
    // button, the toolbar, Ctrl+O) and reauthorizing say so at once, before any folder,
    // editor or password; nothing is sent and the app stays connected.
    function test_withoutALinkedDeviceConnectingSaysLinkFirst() {
        var state = F.empty()
        state.paired_devices = []
        state.repositories = [F.repository("g2", "revoked", {})]
        var v = load(state)
        var m = v.controls
        var alert = item(v, "alert")
        var presses = [function() { mouseClick(item(v, "toolbarConnectRepository")) },
                       function() { v.forceActiveFocus(); keySequence("Ctrl+O") },
                       function() { m.selectRepository("g2"); mouseClick(item(v, "reauthorizeRepository-g2")) }]
        for (var i = 0; i < presses.length; ++i) {
            presses[i]()
            tryCompare(alert, "opened", true)
            compare(alert.contentItem.text, "Link an iPhone or iPad first")
            verify(!item(v, "folderChooser").visible, i)
            verify(!item(v, "editorSheet").visible, i)
            verify(!m.passwordRequested, i)
            verify(m.connected, i)
            compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
            mouseClick(findChild(alert.footer, "alertOK"))
            tryCompare(alert, "visible", false)
            compare(m.errorMessage, undefined)
        }
        compare(fixture.methods(), [])
        // The overview's button, once the repository is gone.
        state.repositories = []
        v = load(state)
        mouseClick(item(v, "chooseRepository"))
        tryCompare(item(v, "alert"), "opened", true)
        compare(item(v, "alert").contentItem.text, "Link an iPhone or iPad first")
        verify(!item(v, "folderChooser").visible)
        compare(fixture.methods(), [])
    }

    function test_timerRefreshesOnlyWhenActiveConnectedIdleAndNoEditor() {
        var v = load(F.full())
        var m = v.controls
        compare(item(v, "refreshTick").interval, 3000)
        verify(item(v, "refreshTick").running)
        v.tick()  // inactive
        wait(100)
        compare(fixture.count("state"), 0)
        v.active = true  // trigger 2
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 1)
        v.tick()
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 2)
        // With the editor open, no refresh.
        m.edit("g1")
        verify(m.draft !== undefined)
        v.tick()
        v.tick()
        wait(200)
        compare(fixture.count("state"), 2)
        m.dismissDraft()
        v.tick()
        tryCompare(m, "busy", false)
        compare(fixture.count("state"), 3)
        v.active = false
        compare(fixture.count("state"), 3)
    }

    function test_selectionFollowsTheSidebarAndDeepLinks() {
        var v = load(F.full())
        var m = v.controls
        mouseClick(item(v, "sidebarRepository-g1"))
        compare(m.selectionKind, "repository")
        verify(item(v, "sidebarRepository-g1").highlighted)
        verify(item(v, "repositoryPage").visible)
        m.open("vorn-controls://approval/a2")
        tryCompare(m, "selectionKind", "action")
        compare(m.selectionId, "a2")
        tryCompare(m, "busy", false)
        verify(item(v, "sidebarAction-a2").highlighted)
        verify(item(v, "actionPage").visible)
        m.open("vorn-controls://nothing/a1")
        wait(100)
        compare(m.selectionId, "a2")
        m.open("vorn-controls://show")
        tryCompare(m, "selectionKind", "overview")
        tryCompare(m, "busy", false)
    }

    function test_goneRecordsShowTheirText() {
        var v = load(F.full())
        var m = v.controls
        m.selectRepository("g2")
        fixture.serve(JSON.stringify(F.empty()))
        m.refresh()
        tryCompare(m, "busy", false)
        compare(m.selectionId, "g2")
        verify(item(v, "repositoryGone").visible)
        compare(item(v, "repositoryGone").text, "This repository is no longer in the current runner state.")
        m.selectAction("zz")
        verify(item(v, "actionGone").visible)
        compare(item(v, "actionGone").text, "This action is no longer in the current runner state.")
    }
}
}
