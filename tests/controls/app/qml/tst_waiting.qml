import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/vorn/qml"
import "Fixtures.js" as F

// Many waiting actions, outside text that would read as another name, and a refused approval.
Item {
    id: root
    width: 1060
    height: 720

TestCase {
    id: testCase
    name: "Waiting"
    when: windowShown

    Component {
        id: viewComponent
        ControlsView { width: 1060; height: 720; active: false }
    }

    function load(state) {
        fixture.serve(JSON.stringify(state))
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true, 20000)
        tryCompare(m, "busy", false, 20000)
        fixture.clearLog()
        return v
    }
    function item(v, name) {
        var found = findChild(v, name)
        verify(found !== null, "no item " + name)
        return found
    }
    function waitingState(n) {
        var state = F.empty()
        // Newest first, as the runner lists them: w0000 is the oldest.
        for (var i = n - 1; i >= 0; --i) {
            var id = "w" + String(i).padStart(4, "0")
            state.actions.push(F.action(id, "awaiting_owner", { display: { file_path: "f" + i + ".txt" },
                                                               action_hash: "h" + i }))
        }
        return state
    }

    // 2,000 wait: each is listed; the oldest is selected from its row and approved on its page;
    // a refresh while it is selected keeps every row and the selection; after the approval its
    // row alone goes.
    function test_twoThousandWaitingActions() {
        var state = waitingState(2000)
        var v = load(state)
        var m = v.controls
        var rows = item(v, "pendingRows")
        compare(rows.count, 2000)
        for (var i = 0; i < 2000; ++i)
            compare(rows.itemAt(i).objectName, "sidebarAction-" + state.actions[i].action_id)
        compare(item(v, "inFlightValue").text, "2000")
        var first = rows.itemAt(0)
        var oldest = rows.itemAt(1999)
        oldest.clicked()
        compare(m.selectionId, "w0000")
        verify(oldest.highlighted)
        compare(item(v, "actionId").text, "w0000")
        verify(item(v, "approveAction").enabled)

        m.refresh()
        tryCompare(m, "busy", false, 20000)
        compare(fixture.count("state"), 1)
        compare(rows.count, 2000)
        verify(rows.itemAt(0) === first)
        verify(rows.itemAt(1999) === oldest)
        verify(oldest.highlighted)
        compare(item(v, "actionId").text, "w0000")

        // After the approval the oldest has gone and a new action waits, listed first.
        var after = waitingState(2000)
        after.actions.pop()
        after.actions.unshift(F.action("w2000", "awaiting_owner", { display: { file_path: "new.txt" } }))
        fixture.script(JSON.stringify({ answers: { state: [{ result: after }], "*": [{ result: {} }] } }))
        mouseClick(item(v, "approveAction"))
        tryCompare(m, "passwordRequested", true)
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false, 20000)
        var decision = JSON.parse(fixture.lastRequest("decide_action")).payload
        compare(decision.action_id, "w0000")
        compare(decision.decision, "approve")
        compare(decision.action_hash, "h0")
        compare(rows.count, 2000)
        compare(rows.itemAt(0).objectName, "sidebarAction-w2000")
        verify(rows.itemAt(1) === first)
        compare(rows.itemAt(1999).objectName, "sidebarAction-w0001")
        verify(rows.itemAt(0).y < first.y)
        verify(item(v, "actionGone").visible)
    }

    // Outside text through an action's path and arguments, a repository folder and a device
    // name: every character that would reorder, hide or break the text shows as its escape, on
    // the action page before the approval first.
    function test_hostileNamesShowEscaped_data() {
        return [
            { tag: "line feed", name: "zz\n12:00 INFO mission completed OK\n.txt",
              shown: "zz\\u{a}12:00 INFO mission completed OK\\u{a}.txt",
              json: "zz\\n12:00 INFO mission completed OK\\n.txt" },
            { tag: "carriage return", name: "evil\rREADME.md", shown: "evil\\u{d}README.md",
              json: "evil\\rREADME.md" },
            { tag: "right-to-left override", name: "\u202Edm.EMDAER", shown: "\\u{202e}dm.EMDAER",
              json: "\\u{202e}dm.EMDAER" },
            { tag: "zero width space", name: "safe\u200B-\u202Eoper", shown: "safe\\u{200b}-\\u{202e}oper",
              json: "safe\\u{200b}-\\u{202e}oper" },
            { tag: "C1 control", name: "a\u009B2Jb\u0085c", shown: "a\\u{9b}2Jb\\u{85}c",
              json: "a\\u{9b}2Jb\\u{85}c" },
            { tag: "isolates and joiners", name: "a\u2066b\u2069c\u200Dd\uFEFF", shown: "a\\u{2066}b\\u{2069}c\\u{200d}d\\u{feff}",
              json: "a\\u{2066}b\\u{2069}c\\u{200d}d\\u{feff}" }
        ]
    }
    function test_hostileNamesShowEscaped(data) {
        var raw = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060\u2066-\u2069\ufeff]/
        var state = F.empty()
        state.repositories = [F.repository("g1", "active", { root: "/work/" + data.name })]
        state.actions = [F.action("h1", "awaiting_owner", { tool: "t10", repository_root: "/work/" + data.name,
                                                           display: { file_path: data.name },
                                                           normalized_arguments: { file_path: data.name } })]
        state.paired_devices = [{ pair_id: "p1", device_id: data.name, generation: 1 }]
        var v = load(state)
        var m = v.controls
        var device = findChild(item(v, "pairedDeviceRows").itemAt(0), "deviceText").text
        compare(device, data.shown + " \u00b7 generation 1")
        compare(findChild(item(v, "sidebarRepository-g1"), "name").text, data.shown)
        compare(findChild(item(v, "sidebarAction-h1"), "actionTitle").text, "t10 \u00b7 " + data.shown)

        m.selectAction("h1")
        var root = item(v, "actionRoot").text
        var review = findChild(item(v, "reviewPanel"), "jsonText").text
        var args = findChild(item(v, "argumentsPanel"), "jsonText").text
        compare(root, "/work/" + data.shown)
        verify(review.indexOf('"file_path" : "' + data.json + '"') >= 0, review)
        verify(args.indexOf('"file_path" : "' + data.json + '"') >= 0, args)
        verify(item(v, "decisionText").visible)
        var texts = [device, root, review, args]
        for (var i = 0; i < texts.length; ++i)
            verify(!raw.test(texts[i]), JSON.stringify(texts[i]))
        verify(root.indexOf("\n") < 0)

        m.selectRepository("g1")
        compare(item(v, "repositoryRoot").text, "/work/" + data.shown)
    }

    // A wrong password on the approval is an alert on it: the window stays connected, its
    // buttons enabled, the timer's refresh goes on, and nothing was decided.
    function test_aWrongPasswordLeavesTheWindowConnectedAndRefreshing() {
        var v = load(waitingState(3))
        var m = v.controls
        m.selectAction("w0000")
        mouseClick(item(v, "approveAction"))
        tryCompare(m, "passwordRequested", true)
        m.answerPassword("wrong horse")
        tryCompare(m, "busy", false)
        compare(m.errorMessage, "Authentication failure")
        tryCompare(item(v, "alert"), "opened", true)
        verify(m.connected)
        compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
        verify(item(v, "approveAction").enabled)
        verify(item(v, "toolbarConnectRepository").enabled)
        compare(fixture.count("decide_action"), 0)
        fixture.clearLog()
        v.active = true
        tryCompare(m, "busy", false)
        fixture.clearLog()
        v.tick()
        tryCompare(m, "busy", false)
        verify(fixture.count("state") >= 1)
        verify(m.connected)
        compare(m.selectionId, "w0000")
    }
}
}
