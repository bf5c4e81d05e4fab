// The driver's descriptor owner is the one the Linux stand-ins share.
#pragma once

#include "unique_fd.h"

namespace driverd {
using UniqueFd = compat::UniqueFd;
}  // namespace driverd
