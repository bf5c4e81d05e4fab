// Stands where the layer's test_hooks.h stands in the Linux build: in the
// Windows conformance run, what the tests need of it is declared beside the
// Win32 names.
#pragma once

#include "win32compat.h"
