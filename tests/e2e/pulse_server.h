// The private sound server under its former name, for code not yet moved to
// tests/e2e/sound_server.h: a PulseAudio server by default, as before.
#pragma once

#include "tests/e2e/sound_server.h"

namespace e2e {
using PulseServer = SoundServer;
}  // namespace e2e
