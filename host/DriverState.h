// Gives the driver the module state of a freshly loaded image: its zero-initialised
// variables zeroed and its initialised ones (the routine tables) back at their
// link-time values. The firmware model calls it on every load; tests of engine code
// that do not load the driver call it in their fixture's set-up.
#pragma once

namespace host {

void ResetDriverState();

} // namespace host
