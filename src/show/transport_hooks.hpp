#pragma once
// The recording and MIDI playback operations the transport calls (start, stop and seek of a
// recording or of MIDI playback) live with the recording and MIDI services.
#include "show/transport_ops.hpp"
