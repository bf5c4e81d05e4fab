// Rejected by the Windows check: a POSIX call in plug-in code, reached through
// nothing but the plug-in's own platform header.
#include "Win32.h"

void NapBetweenFrames() { ::usleep(1000); }
