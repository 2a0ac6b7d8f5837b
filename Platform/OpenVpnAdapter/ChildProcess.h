#pragma once

// Moved to Runtime; kept so older includes still build.
#include "Platform/Runtime/ChildProcess.h"
