// I/O errors of the engine: a kind, an optional operating-system code and an
// optional text. Displayed as the text when there is one, else
// "<strerror> (os error N)" for an OS error, else the kind's own words
// ("timed out", "interrupted", "write zero", ...).
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace zelpor::rt {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
  Other,
};

// The kind's name as written in debug forms: "TimedOut", "ConnectionReset", ...
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The kind's own words: "timed out", "interrupted", "connection reset", ...
std::string_view io_error_kind_text(IoErrorKind kind) noexcept;

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;   // errno value, 0 when not an OS error
  std::string text;  // custom text, empty when none

  static IoError from_kind(IoErrorKind kind) { return IoError{kind, 0, {}}; }
  static IoError with_text(IoErrorKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }
  static IoError from_os(int code);
  // Asio/system error codes: system category becomes an OS error; asio's
  // eof, operation_aborted and timed_out map to UnexpectedEof, Interrupted
  // and TimedOut.
  static IoError from_error_code(const boost::system::error_code& ec);
  static IoError timed_out() { return from_kind(IoErrorKind::TimedOut); }
  static IoError interrupted() { return from_kind(IoErrorKind::Interrupted); }

  std::string to_string() const;
};

IoErrorKind io_error_kind_from_errno(int code) noexcept;

}  // namespace zelpor::rt
