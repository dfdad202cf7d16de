// The players' entries of the port settings file: each local player's
// device kind, GUID, mode and dead zone ("player0." and "player1." keys),
// and per-gamepad bindings ("map.<guid>.<input>" keys), applied over what
// start-up configured, after which the gamepads are bound anew. Start-up
// applies them once the input files are loaded; the controller menu again
// after every change. Emulation thread only.
#pragma once

void tolvane_apply_players();
