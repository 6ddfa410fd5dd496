/*
 * Defines the accessor through which libpulse.so.0 is loaded and called.
 */
#include "platform/audio/pulse_library.h"

namespace ondrel::platform::audio::detail {

const PulseLibrary* pulseLibrary() { ONDREL_LAZY_TABLE(PulseLibrary, ONDREL_PULSE_FUNCTIONS, "libpulse.so.0"); }

}  // namespace ondrel::platform::audio::detail
