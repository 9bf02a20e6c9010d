import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/vorn/qml"

// The window over a real runner with many applies waiting (waiting_actions_test.cpp starts it,
// installed as Vorn Controls beside the runner): every one listed, the oldest selected from its
// row, read whole and approved with the owner's password, a refresh while it is selected.
Item {
    id: root
    width: 1060
    height: 720

TestCase {
    name: "RunnerWaiting"
    when: windowShown

    Component {
        id: viewComponent
        ControlsView { width: 1060; height: 720; active: false }
    }
    function item(v, name) {
        var found = findChild(v, name)
        verify(found !== null, "no item " + name)
        return found
    }

    function test_everyWaitingApplyListedAndTheOldestApproved() {
        var waiting = Number(fixture.env("KIBO_VIEWS_WAITING"))
        var oldest = fixture.env("KIBO_VIEWS_OLDEST")
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true, 60000)
        tryCompare(m, "busy", false, 60000)
        var rows = item(v, "pendingRows")
        compare(rows.count, waiting)
        compare(item(v, "inFlightValue").text, String(waiting))
        var row = item(v, "sidebarAction-" + oldest)

        row.clicked()
        compare(m.selectionId, oldest)
        tryCompare(m, "busy", false, 60000)
        compare(m.review.actionId, oldest)
        compare(item(v, "actionId").text, oldest)
        verify(findChild(item(v, "argumentsPanel"), "jsonText").text.indexOf("+edit 0") >= 0)
        verify(item(v, "approveAction").enabled)

        m.refresh()
        tryCompare(m, "busy", false, 60000)
        compare(m.errorMessage, undefined)
        compare(rows.count, waiting)
        verify(findChild(v, "sidebarAction-" + oldest) === row)
        verify(row.highlighted)
        verify(item(v, "approveAction").enabled)

        mouseClick(item(v, "approveAction"))
        tryCompare(m, "passwordRequested", true, 60000)
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false, 60000)
        compare(m.errorMessage, undefined)
        compare(m.notice, "Request accepted by Vorn. The state and receipts below show what happened.")
        verify(m.connected)
        // The runner runs it; the refreshes catch up until it has left the pending actions (the
        // state then counts it among the older actions, the waiting ones filling the reply).
        tryVerify(function () {
            if (!m.busy) m.refresh()
            return rows.count === waiting - 1 && findChild(v, "sidebarAction-" + oldest) === null
        }, 120000)
        compare(item(v, "inFlightValue").text, String(waiting - 1))
    }
}
}
