import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/vorn/qml"

// Timings of the window with many waiting actions; run by run.sh, never by ctest.
Item {
    id: root
    width: 1060
    height: 720

TestCase {
    name: "WindowBench"
    when: windowShown

    Component {
        id: viewComponent
        ControlsView { width: 1060; height: 720; active: false }
    }

    function waiting(n) {
        var state = { repositories: [], actions: [], capabilities: ["t10"] }
        for (var i = n - 1; i >= 0; --i) {
            var id = "w" + String(i).padStart(4, "0")
            state.actions.push({ action_id: id, tool: "t10", state: "awaiting_owner",
                                 repository_root: "/work/alpha", action_hash: "listed-" + i,
                                 normalized_arguments: { file_path: "f" + i + ".txt",
                                                         left_out_bytes: { patch: 4000 } } })
        }
        return state
    }
    function median(list) {
        list.sort(function (a, b) { return a - b })
        return list[Math.floor(list.length / 2)]
    }
    function drawn(v) { waitForRendering(v, 20000) }

    function test_waiting() {
        var n = Number(fixture.env("KIBO_BENCH_WAITING") || "200")
        var state = waiting(n)
        var whole = state.actions[n - 1]
        whole = { action_id: whole.action_id, tool: "t10", state: "awaiting_owner",
                  repository_root: "/work/alpha", action_hash: "whole",
                  normalized_arguments: { file_path: "f0.txt", patch: "+one line\n" } }
        fixture.script(JSON.stringify({ answers: { state: [{ result: state }],
                                                   action_status: [{ result: whole }],
                                                   "*": [{ result: {} }] } }))
        var list = [], select = [], prompt = [], refresh = []
        for (var round = 0; round < 5; ++round) {
            var t = Date.now()
            var m = fixture.newModel()
            var v = createTemporaryObject(viewComponent, root, { controls: m })
            tryCompare(m, "connected", true, 60000)
            tryCompare(m, "busy", false, 60000)
            drawn(v)
            list.push(Date.now() - t)
            var rows = findChild(v, "pendingRows")
            compare(rows.count, n)

            t = Date.now()
            rows.itemAt(n - 1).clicked()
            tryCompare(m, "busy", false, 60000)
            verify(m.review !== undefined && m.review !== null)
            drawn(v)
            select.push(Date.now() - t)
            compare(findChild(v, "actionId").text, "w0000")

            t = Date.now()
            mouseClick(findChild(v, "approveAction"))
            tryCompare(findChild(v, "passwordDialog"), "opened", true, 60000)
            prompt.push(Date.now() - t)
            m.cancelPassword()
            tryCompare(m, "busy", false, 60000)
            m.dismissError()

            t = Date.now()
            m.refresh()
            tryCompare(m, "busy", false, 60000)
            drawn(v)
            refresh.push(Date.now() - t)
            verify(rows.itemAt(n - 1).highlighted)
            v.destroy()
            wait(50)
        }
        console.log("rounds " + JSON.stringify([list, select, prompt, refresh]))
        console.log("waiting " + n + ": first listing " + median(list) + " ms, select the oldest and open its page "
                    + median(select) + " ms, approval prompt " + median(prompt) + " ms, refresh while selected "
                    + median(refresh) + " ms")
    }
}
}
