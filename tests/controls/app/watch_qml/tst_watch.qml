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

    // Without a linked iPhone or iPad the runner refuses every grant, and its state shows no
    // linked device: connecting says so at once, before the folder, the editor and the password,
    // sends nothing and leaves the app connected; nothing is connected. (Editing and revoking
    // need a linked device, which this test's runner has not.)
    function test_connectingWithoutALinkSaysLinkFirstBeforeAsking() {
        var m = fixture.newModel()
        var v = createTemporaryObject(viewComponent, root, { controls: m })
        tryCompare(m, "connected", true, 20000)
        tryCompare(m, "busy", false, 20000)
        compare(m.repositoryCount, 0)
        compare(m.capabilities, [])
        compare(m.pairedDevices, [])
        compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
        verify(item(v, "chooseRepository").visible)

        mouseClick(item(v, "chooseRepository"))
        tryCompare(item(v, "alert"), "opened", true)
        compare(item(v, "alert").contentItem.text, "Link an iPhone or iPad first")
        compare(m.errorMessage, "Link an iPhone or iPad first")
        verify(!item(v, "folderChooser").visible)
        verify(!item(v, "editorSheet").visible)
        verify(!m.passwordRequested)
        verify(m.connected)
        compare(item(v, "bannerText").text, "Connected to Vorn on this Mac")
        m.dismissError()
        m.refresh()
        tryCompare(m, "busy", false, 20000)
        verify(m.connected)
        compare(m.repositoryCount, 0)
    }
}
}
