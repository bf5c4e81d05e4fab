// The platform interfaces reaching into base/ while base/ includes them.
#include "base/PluginLog.h"
