/*
 * Turns errno values and Asio error codes into IoError values and renders them as text. System
 * codes go through one errno switch to get a kind, and the number is kept beside it, so that
 * to_string can show the system's message even where the kind is just Other. The functions share
 * no state, and the kind names and texts are views of string literals, valid for the whole
 * program.
 */
#include "runtime/io_error.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace zelpor::rt {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  using K = IoErrorKind;
  switch (kind) {
    case K::NotFound:
      return "NotFound";
    case K::PermissionDenied:
      return "PermissionDenied";
    case K::ConnectionRefused:
      return "ConnectionRefused";
    case K::ConnectionReset:
      return "ConnectionReset";
    case K::ConnectionAborted:
      return "ConnectionAborted";
    case K::NotConnected:
      return "NotConnected";
    case K::AddrInUse:
      return "AddrInUse";
    case K::AddrNotAvailable:
      return "AddrNotAvailable";
    case K::BrokenPipe:
      return "BrokenPipe";
    case K::AlreadyExists:
      return "AlreadyExists";
    case K::WouldBlock:
      return "WouldBlock";
    case K::InvalidInput:
      return "InvalidInput";
    case K::InvalidData:
      return "InvalidData";
    case K::TimedOut:
      return "TimedOut";
    case K::WriteZero:
      return "WriteZero";
    case K::Interrupted:
      return "Interrupted";
    case K::UnexpectedEof:
      return "UnexpectedEof";
    case K::Unsupported:
      return "Unsupported";
    case K::OutOfMemory:
      return "OutOfMemory";
    case K::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default label
  // in the switch, a compiler can warn about an enumerator added without a case.
  return "Other";
}

std::string_view io_error_kind_text(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::ConnectionRefused:
      return "connection refused";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::NotConnected:
      return "not connected";
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::AddrNotAvailable:
      return "address not available";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

IoErrorKind io_error_kind_from_errno(int code) noexcept {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so a second case label for it would not
    // compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_os(int code) { return IoError{io_error_kind_from_errno(code), code, {}}; }

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::eof) return from_kind(IoErrorKind::UnexpectedEof);
  // Has to come before the category test: on Linux this is ECANCELED in the system category, which
  // from_os would turn into Other, as the errno switch has no case for it.
  if (ec == error::operation_aborted) return interrupted();
  // from_os would give ETIMEDOUT the same kind but with os_code set; caught here, it carries no
  // code and displays as "timed out".
  if (ec == error::timed_out) return timed_out();
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return from_os(ec.value());
  // Other categories number their errors in their own way, so the value is not kept as an errno;
  // only the message survives.
  return with_text(IoErrorKind::Other, ec.message());
}

std::string IoError::to_string() const {
  if (!text.empty()) return text;
  if (os_code != 0) {
    char buf[256];
    // This strerror_r may return a pointer to a fixed string and leave buf untouched, so msg has
    // to be used, not buf. EPIPE, 32 on Linux, gives "Broken pipe (os error 32)".
    const char* msg = strerror_r(os_code, buf, sizeof buf);  // GNU variant
    return fmt::format("{} (os error {})", msg, os_code);
  }
  return std::string(io_error_kind_text(kind));
}

}  // namespace zelpor::rt
