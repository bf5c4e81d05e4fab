// Rejected by the Windows check: mingw-w64 has a unistd.h of its own, so this
// would compile there; the header itself is what plug-in code may not use.
#include <unistd.h>

#include "Win32.h"

void NapBetweenFrames() { ::usleep(1000); }
