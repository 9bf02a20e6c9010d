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
    name: "Pages"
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
    function absent(v, name) {
        var found = findChild(v, name)
        return found === null || !found.visible
    }
    function shown(v, name) {
        var found = findChild(v, name)
        return found !== null && found.visible
    }

    // ------------------------------------------------------------ Android phones section

    function test_android_data() {
        return [
            { tag: "no lane", lane: undefined, view: "laneNotConnected", lastError: null,
              buttons: ["connectGoogleDrive"] },
            { tag: "not connected with an error", lane: { connected: false, state: "disconnected", last_error_class: "invalid_grant" },
              view: "laneNotConnected", lastError: "invalid_grant", buttons: ["connectGoogleDrive"] },
            { tag: "not connected without an error", lane: { connected: false, state: "disconnected" },
              view: "laneNotConnected", lastError: null, buttons: ["connectGoogleDrive"] },
            { tag: "authorizing though connected", lane: { connected: true, state: "authorizing" },
              view: "laneAuthorizing", buttons: ["reopenGoogleDriveAuth", "cancelGoogleDriveAuth"] },
            { tag: "reconnect state while not connected", lane: { connected: false, state: "reconnect_needed" },
              view: "laneNotConnected", lastError: null, buttons: ["connectGoogleDrive"] },
            { tag: "reconnect_required flag", lane: { connected: true, state: "connected", reconnect_required: true, email: "o@example.com" },
              view: "laneReconnect", account: "o@example.com", buttons: ["reconnectGoogleDrive", "disconnectGoogleDrive"] },
            { tag: "reconnect_required class", lane: { connected: true, state: "connected", last_error_class: "reconnect_required" },
              view: "laneReconnect", account: "Connected (drive.appdata)", buttons: ["reconnectGoogleDrive", "disconnectGoogleDrive"] },
            { tag: "connected without email", lane: { connected: true, state: "connected" },
              view: "laneConnected", account: "Connected (drive.appdata)", poll: null, attention: null,
              buttons: ["linkAndroidPhone", "disconnectGoogleDrive"] },
            { tag: "connected with poll and error", lane: { connected: true, state: "connected", email: "o@example.com",
                last_poll_at: "2026-12-16T10:00:00+00:00", last_error_class: "rate_limited" },
              view: "laneConnected", account: "o@example.com", poll: "2026-12-16T10:00:00+00:00",
              attention: "Attention needed (rate_limited)", buttons: ["linkAndroidPhone", "disconnectGoogleDrive"] }
        ]
    }
    function test_android(data) {
        var state = F.empty()
        if (data.lane !== undefined)
            state.google_drive = data.lane
        var v = load(state)
        var views = ["laneNotConnected", "laneAuthorizing", "laneReconnect", "laneConnected"]
        for (var i = 0; i < views.length; ++i)
            compare(findChild(v, views[i]) !== null, views[i] === data.view, views[i])
        if (data.view === "laneNotConnected") {
            compare(shown(v, "lastErrorRow"), data.lastError !== null)
            if (data.lastError !== null)
                compare(item(v, "lastErrorValue").text, data.lastError)
        }
        if (data.view === "laneReconnect")
            compare(item(v, "reconnectAccount").text, data.account)
        if (data.view === "laneConnected") {
            compare(item(v, "connectedAccount").text, data.account)
            compare(shown(v, "lastPollRow"), data.poll !== null)
            if (data.poll !== null)
                compare(item(v, "lastPollValue").text, data.poll)
            compare(shown(v, "attentionRow"), data.attention !== null)
            if (data.attention !== null)
                compare(item(v, "attentionValue").text, data.attention)
        }
        for (i = 0; i < data.buttons.length; ++i)
            verify(item(v, data.buttons[i]).enabled, data.buttons[i])
        // While the runner is unreachable every button of the section is disabled.
        fixture.script('{"answers": {"state": [{"close": true}]}}')
        v.controls.refresh()
        tryCompare(v.controls, "connected", false)
        tryCompare(v.controls, "busy", false)
        for (i = 0; i < data.buttons.length; ++i)
            verify(!item(v, data.buttons[i]).enabled, data.buttons[i])
    }

    function test_androidSectionIsInTheGroupBox() {
        var v = load(F.empty())
        compare(item(v, "androidPhonesSection").title, "Android phones")
        verify(findChild(item(v, "androidPhonesSection"), "laneNotConnected") !== null)
    }

    // ------------------------------------------------------------ repository page

    function test_repository_data() {
        return [
            { tag: "revoked", state: "revoked", reauthorize: true, edit: false, revokeEnabled: false },
            { tag: "expired", state: "expired", reauthorize: true, edit: false, revokeEnabled: true },
            { tag: "needs_reauthorization", state: "needs_reauthorization", reauthorize: true, edit: false, revokeEnabled: true },
            { tag: "Revoked capitalised", state: "Revoked", reauthorize: false, edit: true, revokeEnabled: true },
            { tag: "active", state: "active", reauthorize: false, edit: true, revokeEnabled: true }
        ]
    }
    function test_repository(data) {
        var state = F.empty()
        state.capabilities = ["t8"]
        state.repositories = [F.repository("g1", data.state, {})]
        var v = load(state)
        v.controls.selectRepository("g1")
        compare(shown(v, "reauthorizeRepository-g1"), data.reauthorize)
        compare(shown(v, "editPermissions-g1"), data.edit)
        verify(shown(v, "revokeRepository-g1"))
        compare(item(v, "revokeRepository-g1").enabled, data.revokeEnabled)
        if (data.reauthorize)
            verify(item(v, "reauthorizeRepository-g1").enabled)
        if (data.edit)
            verify(item(v, "editPermissions-g1").enabled)
        compare(item(v, "repositoryState").text, data.state)
        compare(item(v, "repositoryEpoch").text, "7")
        compare(item(v, "repositoryRoot").text, "/work/g1")
    }

    // Every button of both pages is disabled while the runner is unreachable or an operation runs.
    function test_pageButtonsDisabledWhileDisconnectedOrBusy() {
        var state = F.empty()
        state.repositories = [F.repository("g1", "active", {}), F.repository("g2", "expired", {})]
        state.actions = [F.action("x", "pending", { display: { a: 1 } })]
        var v = load(state)
        var m = v.controls
        var buttons = [["repository", "g1", ["editPermissions-g1", "revokeRepository-g1"]],
                       ["repository", "g2", ["reauthorizeRepository-g2", "revokeRepository-g2"]],
                       ["action", "x", ["approveAction", "declineAction", "cancelAction"]]]
        function each(expected) {
            for (var i = 0; i < buttons.length; ++i) {
                if (buttons[i][0] === "repository")
                    m.selectRepository(buttons[i][1])
                else
                    m.selectAction(buttons[i][1])
                for (var j = 0; j < buttons[i][2].length; ++j)
                    compare(item(v, buttons[i][2][j]).enabled, expected, buttons[i][2][j])
            }
        }
        each(true)
        fixture.script(JSON.stringify({ answers: { state: [{ sleep_ms: 1500, result: state }] } }))
        m.refresh()
        verify(m.busy)
        each(false)
        tryCompare(m, "busy", false, 10000)
        fixture.script('{"answers": {"state": [{"close": true}]}}')
        m.refresh()
        tryCompare(m, "connected", false)
        tryCompare(m, "busy", false)
        each(false)
    }

    function test_repositoryModesSortedWithDisplayTexts() {
        var v = load(F.full())
        v.controls.selectRepository("g1")
        var r = item(v, "modeRows")
        var seen = []
        for (var i = 0; i < r.count; ++i)
            seen.push(r.itemAt(i).label + "=" + r.itemAt(i).value)
        compare(seen, ["t10=Disabled", "t11=custom_mode", "t8=Allow in this repository", "t9=Ask each time"])
        verify(shown(v, "testPlansRow"))
        compare(item(v, "testPlansValue").text, "unit, lint")
        // Without allowed_test_plans, no row; with an empty list, an empty value.
        v.controls.selectRepository("g2")
        verify(absent(v, "testPlansRow"))
        var state = F.empty()
        state.repositories = [F.repository("g3", "active", { allowed_test_plans: [] })]
        v = load(state)
        v.controls.selectRepository("g3")
        verify(shown(v, "testPlansRow"))
        compare(item(v, "testPlansValue").text, "")
    }

    function test_revokeAsksThePasswordThenSendsTheGrant() {
        var v = load(F.full())
        var m = v.controls
        m.selectRepository("g1")
        mouseClick(item(v, "revokeRepository-g1"))
        tryCompare(m, "passwordRequested", true)
        compare(m.passwordReason, "Revoke Vorn's permissions for this repository.")
        // A wrong password: PAM's own text, still connected, nothing sent.
        m.answerPassword("wrong horse")
        tryCompare(m, "busy", false)
        compare(m.errorMessage, "Authentication failure")
        verify(m.connected)
        compare(fixture.count("revoke_repository"), 0)
        m.dismissError()
        // Cancel.
        mouseClick(item(v, "revokeRepository-g1"))
        tryCompare(m, "passwordRequested", true)
        var dialog = item(v, "passwordDialog")
        tryCompare(dialog, "opened", true)
        mouseClick(findChild(dialog.footer, "passwordCancel"))
        tryCompare(m, "busy", false)
        compare(m.errorMessage, "Owner authentication was cancelled.")
        compare(fixture.count("revoke_repository"), 0)
        m.dismissError()
        m.refresh()
        tryCompare(m, "connected", true)
        tryCompare(m, "busy", false)
        // The right one, typed into the dialog.
        mouseClick(item(v, "revokeRepository-g1"))
        tryCompare(dialog, "opened", true)
        keyClick(Qt.Key_R)
        var field = findChild(dialog.contentItem, "passwordField")
        field.text = "right horse battery"
        compare(field.echoMode, TextInput.Password)
        keyClick(Qt.Key_Return)
        tryCompare(m, "busy", false)
        compare(fixture.count("revoke_repository"), 1)
        verify(fixture.lastRequest("revoke_repository").indexOf('"grant_id":"g1"') >= 0)
        compare(m.notice, "Request accepted by Vorn. The state and receipts below show what happened.")
        compare(field.text, "")
    }

    // ------------------------------------------------------------ destructive buttons

    // The style's own buttons, to hold the destructive ones against.
    Button { id: plainEnabled; text: "Plain"; visible: false }
    Button { id: plainDisabled; text: "Plain"; enabled: false; visible: false }

    // A destructive button is red while it can be pressed; disabled (the runner unreachable,
    // or a revoked repository) it has the text and frame of any disabled button.
    function test_destructiveButtonsLookDisabledWhenDisabled() {
        var state = F.full()
        state.repositories.push(F.repository("g3", "revoked", {}))
        state.actions = [F.action("x", "pending", {})]
        state.google_drive = { connected: true, state: "connected" }
        var v = load(state)
        var m = v.controls
        var pages = [["overview", "", ["unlinkDevice-p1", "unlinkAttentionDevice-p3", "disconnectGoogleDrive"]],
                     ["repository", "g1", ["revokeRepository-g1"]],
                     ["repository", "g3", ["revokeRepository-g3"]],
                     ["action", "x", ["declineAction", "cancelAction"]]]
        function looks(name, enabled) {
            var b = item(v, name)
            compare(b.enabled, enabled, name)
            var plain = enabled ? plainEnabled : plainDisabled
            if (enabled)
                verify(Qt.colorEqual(b.contentItem.color, "#b3261e"), name + " " + b.contentItem.color)
            else
                verify(Qt.colorEqual(b.contentItem.color, plain.contentItem.color), name + " " + b.contentItem.color)
            verify(Qt.colorEqual(b.background.border.color, plain.background.border.color), name)
            verify(Qt.colorEqual(b.background.color, plain.background.color), name)
        }
        function each(connected) {
            for (var i = 0; i < pages.length; ++i) {
                if (pages[i][0] === "overview")
                    m.selectOverview()
                else if (pages[i][0] === "repository")
                    m.selectRepository(pages[i][1])
                else
                    m.selectAction(pages[i][1])
                for (var j = 0; j < pages[i][2].length; ++j)
                    looks(pages[i][2][j], connected && pages[i][2][j] !== "revokeRepository-g3")
            }
        }
        each(true)
        fixture.script('{"answers": {"state": [{"close": true}]}}')
        m.refresh()
        tryCompare(m, "connected", false)
        tryCompare(m, "busy", false)
        m.dismissError()
        each(false)
    }

    // ------------------------------------------------------------ action page

    function test_action_data() {
        return [
            { tag: "pending without review", a: F.action("x", "pending", {}),
              decision: true, approve: false, cancel: true },
            { tag: "approval_required with display", a: F.action("x", "approval_required", { display: { what: "run" } }),
              decision: true, approve: true, cancel: true },
            { tag: "awaiting_owner with arguments", a: F.action("x", "awaiting_owner", { normalized_arguments: { plan: "unit" } }),
              decision: true, approve: true, cancel: true },
            { tag: "ready", a: F.action("x", "ready", {}), decision: false, cancel: true },
            { tag: "running", a: F.action("x", "running", {}), decision: false, cancel: true },
            { tag: "succeeded", a: F.action("x", "succeeded", {}), decision: false, cancel: false },
            { tag: "declined", a: F.action("x", "declined", {}), decision: false, cancel: false },
            { tag: "failed", a: F.action("x", "failed", {}), decision: false, cancel: false }
        ]
    }
    function test_action(data) {
        var state = F.empty()
        state.actions = [data.a]
        var v = load(state)
        v.controls.selectAction("x")
        compare(shown(v, "decisionText"), data.decision)
        compare(shown(v, "decisionRow"), data.decision)
        if (data.decision) {
            compare(item(v, "approveAction").enabled, data.approve)
            verify(item(v, "declineAction").enabled)
        }
        compare(shown(v, "cancelAction"), data.cancel)
        if (data.cancel)
            verify(item(v, "cancelAction").enabled)
        compare(item(v, "actionStateValue").text, data.a.state)
        compare(item(v, "actionTool").text, "t10")
        compare(item(v, "actionId").text, "x")
    }

    function test_receiptAndJsonPanels() {
        var state = F.empty()
        state.actions = [F.action("r1", "succeeded", { receipt: null }),
                         F.action("r2", "succeeded", { receipt: { url: "https://x/y", ok: true },
                                                       display: { line: "<img src=\"http://127.0.0.1:9/x.png\">" + "x".repeat(400) } })]
        var v = load(state)
        v.controls.selectAction("r1")
        verify(shown(v, "noReceipt"))
        compare(item(v, "noReceipt").text, "No receipt has been returned for this action.")
        verify(absent(v, "receiptPanel"))
        v.controls.selectAction("r2")
        verify(absent(v, "noReceipt"))
        var receipt = item(v, "receiptPanel")
        compare(findChild(receipt, "jsonTitle").text, "Runner receipt")
        compare(findChild(receipt, "jsonText").text, '{\n  "ok" : true,\n  "url" : "https://x/y"\n}')
        // The review shows markup literally, unwrapped, scrolling sideways.
        var review = item(v, "reviewPanel")
        compare(findChild(review, "jsonTitle").text, "Runner review")
        var text = findChild(review, "jsonText")
        compare(text.textFormat, TextEdit.PlainText)
        compare(text.wrapMode, TextEdit.NoWrap)
        verify(text.text.indexOf("<img src=") >= 0)
        var scroll = findChild(review, "jsonScroll")
        verify(scroll.contentWidth > scroll.width)
    }

    // An action listed without its file texts is read whole when its page opens; the page
    // shows that whole text and the approval carries its hash. The older actions the runner
    // left out are counted under the list.
    function test_anActionListedWithoutItsTextsIsReadWholeBeforeItsApproval() {
        var state = F.empty()
        state.actions = [F.action("big", "awaiting_owner", { action_hash: "hash-listed",
            normalized_arguments: { left_out_bytes: { patch: 65000 } } })]
        state.actions_left_out = 3
        var whole = F.action("big", "awaiting_owner", { action_hash: "hash-read",
            normalized_arguments: { patch: "+the whole text\n" } })
        var v = load(state)
        var m = v.controls
        compare(item(v, "olderActions").text, "3 older actions not shown")
        verify(shown(v, "olderActions"))
        fixture.script(JSON.stringify({ answers: { state: [{ result: state }],
                                                   action_status: [{ result: whole }],
                                                   "*": [{ result: {} }] } }))
        m.selectAction("big")
        tryCompare(m, "busy", false)
        compare(fixture.methods(), ["action_status"])
        verify(findChild(item(v, "argumentsPanel"), "jsonText").text.indexOf("+the whole text") >= 0)
        verify(item(v, "approveAction").enabled)
        verify(absent(v, "readWholeAction"))
        mouseClick(item(v, "approveAction"))
        tryCompare(m, "passwordRequested", true)
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false)
        verify(fixture.lastRequest("decide_action").indexOf('"action_hash":"hash-read"') >= 0)
    }

    function test_noOlderActionsNoCount() {
        var v = load(F.empty())
        verify(absent(v, "olderActions"))
    }

    function test_approveWithTheRightPasswordSendsTheDecision() {
        var state = F.empty()
        state.actions = [F.action("a1", "approval_required", { display: { what: "run" } })]
        var v = load(state)
        var m = v.controls
        m.selectAction("a1")
        mouseClick(item(v, "approveAction"))
        tryCompare(m, "passwordRequested", true)
        compare(m.passwordReason, "Approve the exact repository action shown in Vorn Controls.")
        verify(!item(v, "approveAction").enabled)  // busy
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false)
        compare(fixture.methods(), ["decide_action", "state"])
        verify(fixture.lastRequest("decide_action").indexOf('"decision":"approve"') >= 0)
        // Declining asks no password.
        fixture.clearLog()
        mouseClick(item(v, "declineAction"))
        tryCompare(m, "busy", false)
        verify(!m.passwordRequested)
        compare(fixture.methods(), ["decide_action", "state"])
        verify(fixture.lastRequest("decide_action").indexOf('"decision":"decline"') >= 0)
    }
}
}
