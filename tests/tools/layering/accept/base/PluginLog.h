#include "LogHelper.h"
