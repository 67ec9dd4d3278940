#pragma once

namespace platform {

// The exit of the process destroys the GL driver's globals, its shader compiler among them, while
// other threads may still be drawing. So whatever draws does it inside a turn. Once the exit has
// begun, the gate waits for the turns that other threads hold and grants no more; a thread that
// exits from within its own turn is not waited for.
//
// False once the process is exiting; otherwise the caller holds a turn until `EndGlTurn`. Turns
// nest, and any number of threads may hold one at a time.
bool BeginGlTurn();
void EndGlTurn();

// Makes the exit wait as above. Call it once the driver has set up its own exit handlers, which
// then run after the gate's.
void InstallGlExitGate();

}  // namespace platform
