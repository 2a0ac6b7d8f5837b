/*
 * Returns the HALVO_PROJECT_VERSION macro, fixed when the build is compiled.
 */
#include "Platform/Foundation/ProjectVersion.h"

namespace halvo {

const char* projectVersion() { return HALVO_PROJECT_VERSION; }

}  // namespace halvo
