/*
 * Checks the kind and text of I/O errors made from system numbers, kinds, custom text and
 * Boost.Asio codes, and that a Result holds either a value or an error.
 */
#include "runtime/io_error.h"
#include "runtime/result.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace zelpor::rt {
namespace {

TEST(IoError, DisplayForms) {
  // The numbers and texts are those of Linux.
  EXPECT_EQ(IoError::from_os(98).to_string(), "Address already in use (os error 98)");
  EXPECT_EQ(IoError::from_os(98).kind, IoErrorKind::AddrInUse);
  EXPECT_EQ(IoError::from_os(13).kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::timed_out().to_string(), "timed out");
  EXPECT_EQ(IoError::from_kind(IoErrorKind::WriteZero).to_string(), "write zero");
  EXPECT_EQ(IoError::with_text(IoErrorKind::Other, "custom").to_string(), "custom");
}

TEST(IoError, FromAsioCodes) {
  // Asio's end of file is not a system error number, so it needs a mapping of its own.
  EXPECT_EQ(IoError::from_error_code(boost::asio::error::eof).kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(IoError::from_error_code(boost::asio::error::operation_aborted).kind, IoErrorKind::Interrupted);
  auto refused = IoError::from_error_code(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.to_string(), "Connection refused (os error 111)");
}

TEST(Result, ValueAndError) {
  // A plain value converts directly, while an error has to be wrapped in err().
  Result<int, std::string> good = 5;
  Result<int, std::string> bad = err(std::string("no"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
  Status<IoError> done = ok_status;
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace zelpor::rt
