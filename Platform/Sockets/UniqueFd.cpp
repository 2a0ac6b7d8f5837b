/*
 * Replaces the held descriptor, closing the old one unless it is the same.
 */
#include "Platform/Sockets/UniqueFd.h"

#include <unistd.h>

namespace halvo {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace halvo
