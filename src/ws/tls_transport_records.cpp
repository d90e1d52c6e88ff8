// A connection's second life: its records sealed and opened here with the
// connection's traffic secrets, once take_records_over (tls_transport.cpp)
// has taken them from OpenSSL and freed its state.
//
//   state         records sealed by   ssl_    take_over_  records_  read-ahead
//   ------------  ------------------  ------  ----------  --------  ----------
//   taken over    Records (here)      freed   null        set       (none)
//
// The life lasts as long as the connection. The rules it keeps:
// - the reader and the writer run on their callers' threads: the reader's
//   state is its own under read_lock_, the writer's its own while a write
//   is in flight, and the little they share is under write_lock_ (taken
//   after read_lock_ when both are held);
// - a KeyUpdate the peer asks for is owed and sent before our next record
//   of data, at most one before each record however many requests came;
// - a fault in what the peer sent ends reading with the TLS library's
//   error for it, and the peer is told with a fatal alert unless a record
//   is half sent; a record not all sent, a seal that failed or that alert
//   ends writing for good;
// - the TLS library's limits on records without data hold, counted as it
//   counts them.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ws/tls_transport.h"
#include "ws/tls_transport_shared.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::HeldBytes;
using detail::read_outcome;

// The TLS library's error for a fault met in a record, as its own reads
// report it.
error_code ssl_reason_code(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

error_code fault_code(RecordFault fault) {
  switch (fault) {
    case RecordFault::BadRecordMac:
      return ssl_reason_code(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    case RecordFault::RecordOverflow:
      return ssl_reason_code(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
    case RecordFault::UnexpectedRecord:
      return ssl_reason_code(SSL_R_UNEXPECTED_RECORD);
    case RecordFault::UnexpectedMessage:
      return ssl_reason_code(SSL_R_UNEXPECTED_MESSAGE);
    case RecordFault::BadKeyUpdate:
      return ssl_reason_code(SSL_R_BAD_KEY_UPDATE);
    case RecordFault::RecordTooSmall:
      return ssl_reason_code(SSL_R_RECORD_TOO_SMALL);
    case RecordFault::TooManyWarningAlerts:
      return ssl_reason_code(SSL_R_TOO_MANY_WARN_ALERTS);
    case RecordFault::InternalError:
      break;
  }
  return ssl_reason_code(ERR_R_INTERNAL_ERROR);
}

// What one non-blocking recv brought.
struct Received {
  std::size_t n = 0;
  bool eof = false;
  int os_error = 0;
};

Received receive_some(int fd, uint8_t* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, room, 0);
    if (n > 0) return {static_cast<std::size_t>(n)};
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return {0, false, errno};
  }
}

constexpr uint8_t kAlertLevelWarning = 1;

// A write's records go out this many to a send: a message of 64 KiB with
// its frame header (four whole records and a few bytes) goes in one.
constexpr std::size_t kRecordsPerSend = 5;
// A KeyUpdate's record: its header, the message, the type byte and the tag.
constexpr std::size_t kKeyUpdateRecordLength =
    kRecordHeaderLength + kHandshakeHeaderLength + 1 + 1 + kAeadTagLength;
// A record of data at its largest: its header, the data, the type byte and
// the tag.
constexpr std::size_t kLargestDataRecord = kRecordHeaderLength + kMaxPlaintext + 1 + kAeadTagLength;
// The block a write seals its records into before a send, with room for a
// KeyUpdate before each of them: the reader may take the peer's request
// for one again while the records of a send are sealed.
constexpr std::size_t kSealedBlock = kRecordsPerSend * (kKeyUpdateRecordLength + kLargestDataRecord);
constexpr uint8_t kAlertLevelFatal = 2;

}  // namespace

// A fault in what the peer sent: reading ends with the TLS library's error
// for it, and the peer is told with a fatal alert when nothing is half
// sent.
void TlsTransport::fail_records(RecordFault fault) {
  Records& r = *records_;
  ERR_clear_error();  // nothing of this connection is left for the thread's next TLS call
  end_records(fault_code(fault));
  const std::lock_guard lock(write_lock_);
  if (write_in_flight_ || write_broken_ || r.close_sent) return;
  write_broken_ = true;
  RecordCipher sealer(true);
  const std::array<uint8_t, 2> alert{kAlertLevelFatal, alert_of(fault)};
  const std::array<std::span<const uint8_t>, 1> pieces{alert};
  std::array<uint8_t, kRecordHeaderLength + 2 + 1 + kAeadTagLength> record{};
  if (const auto length = sealer.seal(r.write, kContentAlert, pieces, record.data()))
    (void)::send(end_.fd, record.data(), *length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reading ends: at the end of the stream (`ec` eof or stream_truncated)
// the next read returns 0, else the error.
void TlsTransport::end_records(error_code ec) {
  Records& r = *records_;
  note_failure("read", ec);
  r.read_closed = true;
  r.partial.release();
  r.handshake = {};
  if (!met_) met_ = read_outcome(ec);
}

// The handshake messages of one record: tickets are passed over (the
// session was kept before the take-over), a KeyUpdate renews the read keys
// and, when asked, owes the peer ours before our next data.
bool TlsTransport::take_handshake(std::span<const uint8_t> content) {
  Records& r = *records_;
  const PostHandshakeMessages read = read_post_handshake(r.handshake, content);
  if (read.fault) {
    fail_records(*read.fault);
    return false;
  }
  if (!read.key_update) return true;
  if (!r.read.update()) {
    fail_records(RecordFault::InternalError);
    return false;
  }
  if (read.update_requested) {
    const std::lock_guard lock(write_lock_);
    r.update_owed = true;
  }
  return true;
}

// The TLS library's limits on records without data, counted as it counts
// them: an empty record of any type, and a warning alert (user_canceled at
// any level); a record with content other than an alert starts the alerts'
// count again.
std::optional<RecordFault> TlsTransport::count_toward_limits(Records& r, uint8_t type,
                                                             std::span<const uint8_t> content) {
  if (content.empty()) {
    if (++r.empty_records > kMaxEmptyRecords) return RecordFault::RecordTooSmall;
    return std::nullopt;
  }
  r.empty_records = 0;
  if (type != kContentAlert) {
    r.warning_alerts = 0;
    return std::nullopt;
  }
  if (content.size() == 2 && (content[0] == kAlertLevelWarning || content[1] == kAlertUserCanceled) &&
      ++r.warning_alerts == kMaxWarningAlerts)
    return RecordFault::TooManyWarningAlerts;
  return std::nullopt;
}

// Opens one whole record in place and acts on its content; application
// data is moved to `plaintext_at` and counted in `plaintext`. False when
// reading ended.
bool TlsTransport::open_record(RecordCipher& opener, std::span<uint8_t> record, uint8_t* plaintext_at,
                               std::size_t& plaintext) {
  Records& r = *records_;
  RecordFault fault = RecordFault::InternalError;
  const auto opened = opener.open(r.read, record, fault);
  if (!opened) {
    fail_records(fault);
    return false;
  }
  const std::span<const uint8_t> content{record.data() + kRecordHeaderLength, opened->length};
  if (!r.handshake.empty() && opened->type != kContentHandshake) {
    fail_records(RecordFault::UnexpectedMessage);
    return false;
  }
  if (const auto past_limit = count_toward_limits(r, opened->type, content)) {
    fail_records(*past_limit);
    return false;
  }
  switch (opened->type) {
    case kContentApplicationData:
      std::memmove(plaintext_at, content.data(), content.size());
      plaintext += content.size();
      return true;
    case kContentHandshake:
      if (content.empty()) {
        fail_records(RecordFault::UnexpectedMessage);
        return false;
      }
      return take_handshake(content);
    case kContentAlert:
      if (content.size() != 2) {
        fail_records(RecordFault::UnexpectedMessage);
        return false;
      }
      if (content[1] == kAlertUserCanceled) return true;
      if (content[1] == kAlertCloseNotify)
        end_records(asio::error::eof);
      else
        end_records(ssl_reason_code(SSL_AD_REASON_OFFSET + content[1]));
      return false;
    default:
      fail_records(RecordFault::UnexpectedMessage);
      return false;
  }
}

// Opens the whole records at the front of `area` (`have` bytes), moving
// their data to its front. The bytes taken and the data's length.
std::size_t TlsTransport::open_records(RecordCipher& opener, uint8_t* area, std::size_t have,
                                       std::size_t& plaintext) {
  std::size_t used = 0;
  while (have - used >= kRecordHeaderLength) {
    RecordFault fault = RecordFault::InternalError;
    const auto length = record_length(area + used, fault);
    if (!length) {
      fail_records(fault);
      return used;
    }
    if (have - used < *length) break;
    const bool going_on = open_record(opener, {area + used, *length}, area + plaintext, plaintext);
    used += *length;
    if (!going_on) break;
  }
  return used;
}

// A recv that brought nothing: the end of the stream or the socket's error
// ends reading.
void TlsTransport::end_by_socket(bool eof, int os_error) {
  if (eof)
    end_records(asio::ssl::error::stream_truncated);
  else if (os_error != 0)
    end_records({os_error, boost::system::system_category()});
}

// What has arrived, into the reader's buffer when a whole record fits
// there (else through a block of our own): the records in it opened, their
// data at the front of `into` (`taken` bytes) and what does not fit held,
// a record begun held in a block sized to it. drained_ when the socket
// gave less than there was room for: nothing more had arrived.
TlsTransport::Intake TlsTransport::take_in(asio::mutable_buffer into, std::size_t& taken) {
  Records& r = *records_;
  taken = 0;
  std::unique_ptr<uint8_t[]> own;
  uint8_t* area = static_cast<uint8_t*>(into.data());
  std::size_t room = into.size();
  if (room < kMaxRecord) {
    own.reset(new uint8_t[kMaxRecord]);
    area = own.get();
    room = kMaxRecord;
  }
  std::size_t have = r.partial.size();
  if (have > 0) std::memcpy(area, r.partial.at(), have);
  r.partial.clear();
  const Received got = receive_some(end_.fd, area + have, room - have);
  drained_ = got.n < room - have;
  have += got.n;

  std::size_t plaintext = 0;
  const std::size_t used = open_records(read_opener(), area, have, plaintext);
  if (!r.read_closed && used < have) {
    RecordFault fault = RecordFault::InternalError;
    const std::size_t left = have - used;
    const auto whole = left >= kRecordHeaderLength ? record_length(area + used, fault) : std::nullopt;
    r.partial.hold(area + used, left, whole ? *whole : kRecordHeaderLength);
  }
  if (got.n == 0 && !r.read_closed) end_by_socket(got.eof, got.os_error);
  if (plaintext > 0) {
    if (own) {
      taken = std::min(plaintext, into.size());
      std::memcpy(into.data(), area, taken);
      if (plaintext > taken) r.plain.hold(area + taken, plaintext - taken, plaintext - taken);
    } else {
      taken = plaintext;
    }
    return Intake::Ready;
  }
  if (met_) return Intake::Ready;
  return got.n == 0 ? Intake::Blocked : Intake::More;
}

RecordCipher& TlsTransport::read_opener() {
  Records& r = *records_;
  if (!r.opener) {
    r.opener = std::make_unique<RecordCipher>(false);
    const std::lock_guard lock(write_lock_);
    r.opener_held = true;
  }
  return *r.opener;
}

// The reader's wait once the records are taken over: nullopt when a read
// would not wait now, else what the socket must be waited for.
std::optional<asio::socket_base::wait_type> TlsTransport::records_readable_step() {
  Records& r = *records_;
  while (r.plain.empty() && !met_ && !r.read_closed) {
    // A transfer: the read opens the records in place. When the last read
    // emptied the socket, a record begun since is left to come whole.
    const bool drained = std::exchange(drained_, false);
    if (whole_record_arrived()) return std::nullopt;
    if (!drained && take_in_one_record() != Intake::Blocked) continue;
    // Quiet, unless a record is coming in part by part: the connection
    // then waits with its keys only.
    if (r.partial.empty()) {
      r.opener.reset();
      r.partial.release();
      r.plain.release();
      const std::lock_guard lock(write_lock_);
      r.opener_held = false;
      if (!write_in_flight_) r.sealer.reset();
    }
    return asio::socket_base::wait_read;
  }
  return std::nullopt;
}

// As the wait on the strand does, on the caller's thread: an end of the
// stream or an error met while waiting is kept for the read.
Task<rt::Status<rt::IoError>> TlsTransport::wait_records_readable() {
  for (;;) {
    std::optional<asio::socket_base::wait_type> wait;
    {
      const std::lock_guard lock(read_lock_);
      wait = records_readable_step();
    }
    if (!wait) break;
    // Awaited here rather than through wait_socket: an idle connection
    // keeps one frame less while it waits.
    auto [ec] = co_await socket_.async_wait(*wait, asio::as_tuple(asio::use_awaitable));
    co_await rt::unwind_if_cancelled(ec);
    if (ec) {
      const std::lock_guard lock(read_lock_);
      met_ = read_outcome(ec);
      break;
    }
  }
  waited_.store(true, std::memory_order_release);
  co_return rt::ok_status;
}

// Whether the record begun (held in part, or at the front of the socket's
// queue) has all arrived, so that a read opens it at once in the reader's
// buffer, with the records behind it. A header no record has counts too:
// the read fails it at once.
bool TlsTransport::whole_record_arrived() {
  Records& r = *records_;
  int queued = 0;
  if (::ioctl(end_.fd, FIONREAD, &queued) != 0 || queued <= 0) return false;
  std::array<uint8_t, kRecordHeaderLength> header{};
  const std::size_t held = std::min(r.partial.size(), header.size());
  if (held > 0) std::memcpy(header.data(), r.partial.at(), held);
  if (held < header.size()) {
    const ssize_t n = ::recv(end_.fd, header.data() + held, header.size() - held, MSG_PEEK | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(header.size() - held)) return false;
  }
  RecordFault fault = RecordFault::InternalError;
  const auto length = record_length(header.data(), fault);
  return !length || r.partial.size() + static_cast<std::size_t>(queued) >= *length;
}

// The next record alone, read into a block sized to it (its header first),
// for a reader that waits with no buffer of its own.
TlsTransport::Intake TlsTransport::take_in_one_record() {
  Records& r = *records_;
  if (r.partial.capacity == 0) {
    // Nothing is held while nothing arrives.
    std::array<uint8_t, kRecordHeaderLength> header{};
    const Received got = receive_some(end_.fd, header.data(), header.size());
    if (got.n == 0) {
      end_by_socket(got.eof, got.os_error);
      return met_ ? Intake::Ready : Intake::Blocked;
    }
    r.partial.hold(header.data(), got.n, kRecordHeaderLength);
  }
  for (;;) {
    if (r.partial.end == r.partial.capacity) {
      if (r.partial.capacity > kRecordHeaderLength) break;
      RecordFault fault = RecordFault::InternalError;
      const auto whole = record_length(r.partial.at(), fault);
      if (!whole) {
        fail_records(fault);
        return Intake::Ready;
      }
      std::array<uint8_t, kRecordHeaderLength> header{};
      std::memcpy(header.data(), r.partial.at(), header.size());
      r.partial.hold(header.data(), header.size(), *whole);
    }
    const Received got =
        receive_some(end_.fd, r.partial.data + r.partial.end, r.partial.capacity - r.partial.end);
    if (got.n == 0) {
      end_by_socket(got.eof, got.os_error);
      return met_ ? Intake::Ready : Intake::Blocked;
    }
    r.partial.end += got.n;
  }
  // The record is opened in its block, which then holds its data; the
  // block of the data read before takes the next record.
  std::swap(r.plain, r.partial);
  r.partial.clear();
  HeldBytes& record = r.plain;
  std::size_t plaintext = 0;
  open_record(read_opener(), {record.data, record.end}, record.data, plaintext);
  record.begin = 0;
  record.end = plaintext;
  return plaintext > 0 || met_ ? Intake::Ready : Intake::More;
}

std::size_t TlsTransport::deliver_held(asio::mutable_buffer into) {
  Records& r = *records_;
  const std::size_t n = std::min(into.size(), r.plain.size());
  std::memcpy(into.data(), r.plain.at(), n);
  r.plain.begin += n;
  if (r.plain.empty()) r.plain.clear();
  return n;
}

std::optional<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_records_now(
    asio::mutable_buffer buffer) {
  Records& r = *records_;
  for (;;) {
    if (!r.plain.empty()) {
      const std::size_t n = deliver_held(buffer);
      waited_.store(!r.plain.empty() || met_, std::memory_order_release);
      return n;
    }
    if (met_) {
      auto met = std::move(*met_);
      met_.reset();
      return met;
    }
    if (r.read_closed || buffer.size() == 0) return std::size_t{0};
    std::size_t taken = 0;
    const Intake intake = take_in(buffer, taken);
    if (taken > 0) {
      // While records keep coming (the socket filled the buffer), the next
      // read goes ahead without a wait.
      waited_.store(!r.plain.empty() || met_ || r.read_closed || !drained_, std::memory_order_release);
      return taken;
    }
    if (intake == Intake::Blocked) return std::nullopt;
  }
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_records(asio::mutable_buffer buffer) {
  waited_.store(false, std::memory_order_release);
  for (;;) {
    std::optional<rt::Result<std::size_t, rt::IoError>> now;
    {
      const std::lock_guard lock(read_lock_);
      now = read_records_now(buffer);
    }
    if (now) co_return std::move(*now);
    const error_code ec = co_await wait_socket(asio::socket_base::wait_read);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
}

// Seals one record into `out`: its length, or nullopt (writing is then
// broken).
std::optional<std::size_t> TlsTransport::seal_record(uint8_t type,
                                                     std::span<const std::span<const uint8_t>> pieces,
                                                     RecordCipher& sealer, uint8_t* out) {
  const auto length = sealer.seal(records_->write, type, pieces, out);
  if (!length) {
    ERR_clear_error();
    break_writing();
  }
  return length;
}

// Sends `length` sealed bytes whole, waiting for room as the socket asks
// (until `deadline`, when given).
Task<error_code> TlsTransport::send_sealed(const uint8_t* out, std::size_t length, WriteDeadline* deadline) {
  // Until the records are out whole: a send given up half way (an error,
  // the deadline, the caller's cancellation) leaves writing broken.
  WriteGivenUp half_sent{*this};
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(end_.fd, out + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return error_code(errno, boost::system::system_category());
    if (const error_code ec = co_await wait_socket_by(asio::socket_base::wait_write, deadline)) co_return ec;
  }
  half_sent.done = true;
  co_return error_code{};
}

Task<error_code> TlsTransport::send_record(uint8_t type, std::span<const std::span<const uint8_t>> pieces,
                                           RecordCipher& sealer, uint8_t* out) {
  const auto length = seal_record(type, pieces, sealer, out);
  if (!length) co_return fault_code(RecordFault::InternalError);
  co_return co_await send_sealed(out, *length, nullptr);
}

// One record of data sealed at `out` + `sealed`, behind the KeyUpdate the
// peer asked for when one is owed (the write keys are renewed after it):
// at most one before each record, however many requests came meanwhile.
error_code TlsTransport::seal_data_record(std::span<const std::span<const uint8_t>> pieces,
                                          RecordCipher& sealer, uint8_t* out, std::size_t& sealed) {
  Records& r = *records_;
  if (take_update_owed()) {
    static constexpr std::array<uint8_t, 5> kKeyUpdate{kHandshakeKeyUpdate, 0, 0, 1, kKeyUpdateNotRequested};
    const std::array<std::span<const uint8_t>, 1> update{kKeyUpdate};
    const auto length = seal_record(kContentHandshake, update, sealer, out + sealed);
    if (!length) return fault_code(RecordFault::InternalError);
    sealed += *length;
    if (!r.write.update()) {
      break_writing();
      return fault_code(RecordFault::InternalError);
    }
  }
  const auto length = seal_record(kContentApplicationData, pieces, sealer, out + sealed);
  if (!length) return fault_code(RecordFault::InternalError);
  sealed += *length;
  return {};
}

bool TlsTransport::take_update_owed() {
  const std::lock_guard lock(write_lock_);
  return std::exchange(records_->update_owed, false);
}

Task<rt::Status<rt::IoError>> TlsTransport::write_records(std::span<const asio::const_buffer> buffers,
                                                          WriteDeadline* deadline) {
  Records& r = *records_;
  const WriteInFlight in_flight(*this);
  if (!in_flight.open) co_return rt::err(rt::IoError::from_error_code(asio::error::broken_pipe));
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (total == 0) co_return rt::ok_status;
  // Up to kRecordsPerSend records go out in one call from a block lent for
  // the write.
  rt::LentBuffer block(kSealedBlock);
  uint8_t* const out = block.get().data();
  if (!r.sealer) r.sealer = std::make_unique<RecordCipher>(true);
  RecordCipher& sealer = *r.sealer;
  std::array<std::span<const uint8_t>, 16> pieces;
  std::size_t count = 0;
  std::size_t gathered = 0;
  std::size_t sealed = 0;   // bytes of records sealed and not yet sent
  std::size_t batched = 0;  // records of data among them
  for (const auto& buffer : buffers) {
    const auto* at = static_cast<const uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      const std::size_t take = std::min(left, kMaxPlaintext - gathered);
      pieces[count++] = {at, take};
      gathered += take;
      at += take;
      left -= take;
      if (gathered < kMaxPlaintext && count < pieces.size()) continue;
      if (const error_code ec = seal_data_record({pieces.data(), count}, sealer, out, sealed))
        co_return rt::err(rt::IoError::from_error_code(ec));
      count = gathered = 0;
      if (++batched < kRecordsPerSend) continue;
      const error_code ec = co_await send_sealed(out, sealed, deadline);
      if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
      sealed = batched = 0;
    }
  }
  if (count > 0)
    if (const error_code ec = seal_data_record({pieces.data(), count}, sealer, out, sealed))
      co_return rt::err(rt::IoError::from_error_code(ec));
  if (sealed > 0) {
    const error_code ec = co_await send_sealed(out, sealed, deadline);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
  co_return rt::ok_status;
}

// close_notify, then the peer's (or the end of its stream); data that
// arrives meanwhile is passed over, as the TLS library does.
Task<rt::Status<rt::IoError>> TlsTransport::shutdown_records() {
  Records& r = *records_;
  {
    const WriteInFlight in_flight(*this);
    if (in_flight.open) {
      static constexpr std::array<uint8_t, 2> kCloseNotify{kAlertLevelWarning, kAlertCloseNotify};
      const std::array<std::span<const uint8_t>, 1> pieces{kCloseNotify};
      std::array<uint8_t, kRecordHeaderLength + 2 + 1 + kAeadTagLength> record{};
      RecordCipher sealer(true);
      if (const error_code ec = co_await send_record(kContentAlert, pieces, sealer, record.data()))
        co_return rt::err(rt::IoError::from_error_code(ec));
      const std::lock_guard lock(write_lock_);
      r.close_sent = true;
    }
  }
  for (;;) {
    Intake intake = Intake::Ready;
    {
      const std::lock_guard lock(read_lock_);
      if (r.read_closed) break;
      r.plain.release();
      intake = take_in_one_record();
      r.plain.release();
    }
    if (intake != Intake::Blocked) continue;
    const error_code ec = co_await wait_socket(asio::socket_base::wait_read);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
  std::optional<rt::IoError> failed;
  {
    const std::lock_guard lock(read_lock_);
    if (met_ && !*met_) failed = met_->error();
  }
  // Once our close_notify is out, a peer that resets the connection ends it
  // too, as on the TLS library's path (shutdown_on_strand): it may close
  // without reading our close_notify.
  if (failed &&
      (failed->kind == rt::IoErrorKind::ConnectionReset || failed->kind == rt::IoErrorKind::BrokenPipe)) {
    const std::lock_guard lock(write_lock_);
    if (r.close_sent) failed.reset();
  }
  if (failed) co_return rt::err(std::move(*failed));
  co_return rt::ok_status;
}

}  // namespace zelpor::ws
