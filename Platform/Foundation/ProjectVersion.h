#pragma once

// The version of this build of HalvoVPN, as every program's --version prints it.

namespace halvo {

[[nodiscard]] const char* projectVersion();

}  // namespace halvo
