/*
 * Reads a socket's count of sent data segments from TCP_INFO; 0 can also mean the query failed.
 */
#include "tcp_segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zelpor::test {

uint32_t tcp_data_segments_sent(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_data_segs_out;
}

}  // namespace zelpor::test
