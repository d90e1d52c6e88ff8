// What the kernel counts of a TCP socket's sending (Linux's TCP_INFO), kept
// apart from the tests' other headers: the kernel's structure clashes with
// the C library's.
#pragma once

#include <cstdint>

namespace zelpor::test {

// Segments carrying data the socket has sent so far.
uint32_t tcp_data_segments_sent(int fd);

}  // namespace zelpor::test
