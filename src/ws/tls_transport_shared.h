// What the two lives of a TLS transport's connection share: OpenSSL's
// (tls_transport.cpp) and the records' (tls_transport_records.cpp). The
// records' state is made by the take-over in the first and kept by the
// second; a write's marks are left in both.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "runtime/lent_buffer.h"
#include "ws/tls_records.h"
#include "ws/tls_transport.h"

namespace zelpor::ws {
namespace detail {

// Bytes of at most one record held between calls, in a block lent by the
// thread's spares. The block is kept for the next record while records
// flow and given back when the connection goes quiet.
struct HeldBytes {
  rt::LentBuffer block{kMaxRecord};
  uint8_t* data = nullptr;
  std::size_t capacity = 0;  // the bytes this hold is made to reach
  std::size_t begin = 0;
  std::size_t end = 0;

  bool empty() const noexcept { return begin == end; }
  std::size_t size() const noexcept { return end - begin; }
  uint8_t* at() const noexcept { return data + begin; }
  void make(std::size_t room) {
    if (!data) data = block.get().data();
    capacity = room;
    begin = end = 0;
  }
  void hold(const uint8_t* from, std::size_t n, std::size_t room) {
    make(room);
    std::memcpy(data, from, n);
    end = n;
  }
  // Nothing held; the block stays for the next record.
  void clear() noexcept { capacity = begin = end = 0; }
  void release() noexcept {
    block.give_back();
    data = nullptr;
    capacity = begin = end = 0;
  }
};

// A read's or a wait's end of the stream, with or without close_notify, is
// Ok(0); anything else is the error.
inline rt::Result<std::size_t, rt::IoError> read_outcome(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return std::size_t{0};
  return rt::err(rt::IoError::from_error_code(ec));
}

}  // namespace detail

struct TlsTransport::Records {
  TrafficKeys read;
  TrafficKeys write;
  detail::HeldBytes partial;       // the start of a record not all arrived
  detail::HeldBytes plain;         // data opened and not yet read
  std::vector<uint8_t> handshake;  // a handshake message begun in an earlier record
  // The AEAD context that opens the peer's records, kept while they come and
  // given back when the reader's wait finds nothing.
  std::unique_ptr<RecordCipher> opener;
  // The AEAD context that seals ours, kept as long as the opener is.
  std::unique_ptr<RecordCipher> sealer;
  bool read_closed = false;  // close_notify, the end of the stream, or a fault met
  // Under write_lock_: the opener is held (else the sealer goes at the end
  // of a write), the peer asked for our KeyUpdate, and our close_notify is
  // sent.
  bool opener_held = false;
  bool update_owed = false;
  bool close_sent = false;
  // Toward the TLS library's limits: empty records in a row, and warning
  // alerts with no record of data or handshake between them.
  unsigned empty_records = 0;
  unsigned warning_alerts = 0;
};

// Marks a write going on for as long as it runs (or until it is unwound).
// At its start, once the records are taken over, it says whether writing
// is still open: the reader's fatal alert is either sent before it (and
// the write fails) or not while it runs. At its end the sealing context
// goes when the reader's wait found the peer quiet: an idle connection
// keeps its keys only.
struct TlsTransport::WriteInFlight {
  explicit WriteInFlight(TlsTransport& t) : transport(t) {
    const std::lock_guard lock(transport.write_lock_);
    transport.write_in_flight_ = true;
    open = !transport.write_broken_ && !(transport.records_ && transport.records_->close_sent);
  }
  ~WriteInFlight() {
    const std::lock_guard lock(transport.write_lock_);
    transport.write_in_flight_ = false;
    if (transport.records_ && !transport.records_->opener_held) transport.records_->sealer.reset();
  }
  WriteInFlight(const WriteInFlight&) = delete;
  WriteInFlight& operator=(const WriteInFlight&) = delete;
  TlsTransport& transport;
  bool open = true;
};

// Writing is over when a write or a send ends (or is unwound) before
// `done` is set.
struct TlsTransport::WriteGivenUp {
  TlsTransport& transport;
  bool done = false;
  ~WriteGivenUp() {
    if (!done) transport.break_writing();
  }
};

}  // namespace zelpor::ws
