#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondrel::testing {

// A loopback port nobody listens on: the system picks a free one for a socket that is closed again before it
// listens, so a connection to it is refused.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace ondrel::testing
