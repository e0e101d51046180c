// A serial port with the emulator core on the other end, in the same process: what the library writes is cut
// into request frames and carried out, and the replies are there to be read at once. The PC/SC driver's fuzz
// target runs the driver on it, on a link as in pcscd.
#pragma once

namespace quelt::sim {
class Emulator;
}

namespace quelt::fuzz {

// The emulator every port opened from now on talks to (null: none, every read times out).
void ConnectEmulator(sim::Emulator *emulator);

}  // namespace quelt::fuzz
