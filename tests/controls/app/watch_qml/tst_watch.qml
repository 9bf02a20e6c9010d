import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/vorn/qml"

// The window against a real `kibo-mcp watch`, as a new owner would use it.
Item {
    id: root
    width: 1060
    height: 720

TestCase {
    id: testCase
    name: "Watch"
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

    // Without a linked iPhone or iPad the runner refuses the grant: its text in the alert, the
    // app marked disconnected until the next refresh; nothing is connected. (Editing and
    // revoking need a linked device, which this test's runner has not.)
    function test_connectingWithoutALinkShowsTheRunnersRefusal() {
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true, 20000)
        tryCompare(m, "busy", false, 20000)
        compare(m.repositories.length, 0)
        compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
        verify(item(v, "chooseRepository").visible)

        // The chooser, the editor for a new repository, the password.
        mouseClick(item(v, "chooseRepository"))
        tryCompare(item(v, "folderChooser"), "visible", true)
        m.finishFolderChoice("file://" + fixture.env("KIBO_VIEWS_REPO"))
        item(v, "folderChooser").close()
        tryCompare(item(v, "editorSheet"), "opened", true)
        var editor = item(v, "editorSheet").contentItem
        compare(findChild(editor, "editorTitle").text, "Connect this repository")
        compare(findChild(editor, "editorRoot").text, fixture.env("KIBO_VIEWS_REPO"))
        verify(findChild(editor, "editorSave").enabled)
        mouseClick(findChild(editor, "editorSave"))
        tryCompare(m, "passwordRequested", true, 20000)
        compare(m.passwordReason, "Connect this repository with the permissions you selected.")
        m.answerPassword("right horse battery")
        tryCompare(m, "busy", false, 30000)
        compare(m.errorMessage, "Link an iPhone or iPad first")
        verify(!m.connected)
        tryCompare(item(v, "alert"), "opened", true)
        compare(item(v, "alert").contentItem.text, "Link an iPhone or iPad first")
        compare(item(v, "bannerText").text, "Owner service unavailable — refresh to reconnect")
        m.dismissError()
        m.refresh()
        tryCompare(m, "connected", true, 20000)
        tryCompare(m, "busy", false, 20000)
        compare(m.repositories.length, 0)
    }
}
}
