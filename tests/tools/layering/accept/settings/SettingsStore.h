#include "base/SharedString.h"
