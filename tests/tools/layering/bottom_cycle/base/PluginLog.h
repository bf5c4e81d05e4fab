#pragma once
#include "platform/LogHelper.h"
