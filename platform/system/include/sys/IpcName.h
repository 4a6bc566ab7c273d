#pragma once
// Names of POSIX shared-memory objects and semaphores are machine-wide. On the
// board they are used as given; on the simulated board every name gets a short
// prefix derived from the system root, so that simulated boards below
// different roots (tests running in parallel) never meet in one object.

#include <string>

namespace Sys {

std::string IpcName(const std::string& name);

} // namespace Sys
