// A button with the destructive role: red text while it can be pressed. The colour is set for
// the active and inactive groups only, so that a disabled one keeps the style's disabled
// colours and looks like every other disabled button.
import QtQuick
import QtQuick.Controls

Button {
    palette.active.buttonText: "#b3261e"
    palette.inactive.buttonText: "#b3261e"
}
