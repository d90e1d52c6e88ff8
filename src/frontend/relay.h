// The parts both relays are built from. A relay runs as two tasks on one
// strand, its two directions, and a watch on the same strand. The
// directions await their reads and writes directly; the watch is the
// relay's one clock. It looks at the idle rule once a second (the first
// look at once), at the limit of a pending client write or uplink send and
// at the uplink's heartbeat, and stops the directions when the relay token
// is cancelled, the relay has gone idle or a write has run out of time. So
// a chunk costs no timer and no race of its own, and an idle relay one
// timer. Each front end keeps its own end reasons: a direction
// the watch stopped is reported by its relay after the direction's task
// has ended, from the step it was in and the watch's cause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frontend/activity.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/lent_buffer.h"
#include "runtime/result.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/connection_error.h"
#include "ws/heartbeat.h"
#include "ws/ws_stream.h"

namespace zelpor::frontend {

// How often the watch looks at the idle rule.
inline constexpr std::chrono::seconds kIdleCheckPeriod{1};
// Limit of one client write (the whole message) and of one uplink batch.
inline constexpr std::chrono::seconds kRelayWriteLimit{45};
// Bytes per plain client read.
inline constexpr std::size_t kClientReadSize = 65536;

// When a direction's pending operation started (none when it is not
// pending), and for a client write how far it got. Written by the
// direction, read by the watch.
class PendingOp {
 public:
  void begin(rt::Clock::time_point at = rt::Clock::now()) noexcept {
    since_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void end() noexcept { since_.store(kNone, std::memory_order_relaxed); }
  std::optional<rt::Clock::time_point> since() const noexcept {
    const auto since = since_.load(std::memory_order_relaxed);
    if (since == kNone) return std::nullopt;
    return rt::Clock::time_point(rt::Clock::duration(since));
  }

  // Progress of a client write: bytes written of the total.
  std::size_t written = 0;
  std::size_t total = 0;

 private:
  static constexpr rt::Clock::rep kNone = std::numeric_limits<rt::Clock::rep>::min();
  std::atomic<rt::Clock::rep> since_{kNone};
};

// Marks one operation pending for as long as it runs.
class PendingOpScope {
 public:
  explicit PendingOpScope(PendingOp& op) : op_(op) { op_.begin(); }
  ~PendingOpScope() { op_.end(); }
  PendingOpScope(const PendingOpScope&) = delete;
  PendingOpScope& operator=(const PendingOpScope&) = delete;

 private:
  PendingOp& op_;
};

// Cancels the relay token when the relay is left by any road.
struct RelayTokenGuard {
  rt::CancellationToken token;
  ~RelayTokenGuard() { token.cancel(); }
};

// Why the watch stopped the directions.
enum class RelayStop {
  Cancelled,        // the relay token
  IdleTimedOut,     // no data for the idle limit
  UplinkClosed,     // the uplink was marked closed
  ClientWriteLate,  // a client write outlived its limit
  UplinkSendLate,   // an uplink send outlived its limit
};

// The error a read or write stopped by the watch ends with: "interrupted",
// "timed out" or "connection reset" (kind only, no text).
rt::IoError stop_error(RelayStop stop) noexcept;

struct RelayLimits {
  rt::Clock::duration client_write = kRelayWriteLimit;
  // None: the uplink's own write deadline is the only limit.
  std::optional<rt::Clock::duration> uplink_send;
};

class RelayWatch {
 public:
  // The uplink's heartbeat is kept by `heartbeat_clock`; every other look
  // is by the steady clock.
  RelayWatch(rt::CancellationToken token, ActivityTrackerPtr tracker, RelayLimits limits = {},
             rt::LimitClock heartbeat_clock = {});

  const rt::CancellationToken& token() const noexcept { return token_; }
  ActivityTracker& tracker() noexcept { return *tracker_; }
  // Set once the watch has stopped the directions: a direction that finds
  // it set after a wait leaves its bookkeeping to its relay.
  std::optional<RelayStop> stopped() const noexcept { return stopped_; }

  PendingOp client_write;
  PendingOp uplink_send;
  // Reads that the idle rule ends; the rule is applied only while one of
  // them waits.
  int idle_checked_reads = 0;
  // A front end's own look at the relay at every idle check.
  std::function<void(rt::Clock::time_point now)> on_idle_check;
  // What the front end does when the uplink's heartbeat ends with an error;
  // the relay token is cancelled after it.
  std::function<void(const ws::ConnectionError&)> on_heartbeat_failed;

  // Starts the watch on `ex`, the relay's strand. It looks at the relay at
  // once and then on its schedule, and keeps the uplink's heartbeat, until
  // a look stops the directions, which it then aborts; it stops at the
  // latest when the relay token is cancelled. `self` shares ownership of
  // whatever holds the watch, kept until the watch has stopped. Between two
  // looks a watch costs one timer: no task waits for it.
  static void start(std::shared_ptr<RelayWatch> self, const rt::Executor& ex, ws::WsStreamPtr uplink,
                    rt::JoinHandle<void> upstream, rt::JoinHandle<void> downstream);

 private:
  void wake(std::shared_ptr<RelayWatch> self);
  void wait_until(std::shared_ptr<RelayWatch> self, rt::Clock::time_point at);
  void stop(RelayStop stop);
  // The uplink's heartbeat check when one is due; false when it ended the
  // relay.
  bool keep_heartbeat(const std::shared_ptr<RelayWatch>& self, rt::Clock::time_point now);
  static rt::Task<void> send_ping(std::shared_ptr<RelayWatch> self);
  void heartbeat_failed(const ws::ConnectionError& error);
  std::optional<RelayStop> look(rt::Clock::time_point now, bool idle_check_due);
  rt::Clock::time_point next_wake() const;

  rt::CancellationToken token_;
  ActivityTrackerPtr tracker_;
  RelayLimits limits_;
  std::optional<RelayStop> stopped_;
  // Set at start.
  std::optional<boost::asio::steady_timer> timer_;
  rt::CancelRegistration wake_on_cancel_;
  ws::WsStreamPtr uplink_;
  rt::LimitClock heartbeat_clock_;
  ws::Heartbeat heartbeat_;
  rt::JoinHandle<void> upstream_;
  rt::JoinHandle<void> downstream_;
  rt::JoinHandle<void> ping_;
  rt::Clock::time_point next_check_;
  bool ended_ = false;
};

// Marks one idle-checked read for as long as it waits.
class IdleCheckedRead {
 public:
  explicit IdleCheckedRead(RelayWatch& watch) : watch_(watch) { ++watch_.idle_checked_reads; }
  ~IdleCheckedRead() { --watch_.idle_checked_reads; }
  IdleCheckedRead(const IdleCheckedRead&) = delete;
  IdleCheckedRead& operator=(const IdleCheckedRead&) = delete;

 private:
  RelayWatch& watch_;
};

// Where a relay's tasks run: a strand on the loop that serves its uplink's
// socket, with the client socket moved onto that loop, so that no chunk
// crosses loops (a standby uplink may have been dialled on another loop
// than the one the client was accepted on). `current` is the session's own
// strand, kept when the uplink's loop is the same or unknown. The client
// socket must have no operation pending.
rt::Executor relay_strand(boost::asio::ip::tcp::socket& client, ws::WsStream& uplink,
                          const rt::Executor& current);

// Runs a relay's directions and their end (the report, the last flush, the
// uplink's close) on `ex`, the relay's strand from relay_strand: in place
// when that is `current`, else as a task of its own there, awaited, so that
// the end runs on the relay's loop, not on the session's.
rt::Task<void> run_relay_on(const rt::Executor& ex, const rt::Executor& current, rt::Task<void> relay);

// A strand on `loop` for a session's next steps, with its client socket
// moved onto that loop; `current` itself when it is on that loop already.
// The client socket must have no operation pending.
rt::Executor client_strand_on(boost::asio::ip::tcp::socket& client, const rt::Executor& loop,
                              const rt::Executor& current);

// A client read's outcome: the bytes read (an empty span at the end of the
// client's input) or the error.
using ClientChunk = rt::Result<std::span<uint8_t>, rt::IoError>;

// Reads what the client has sent already, without waiting, into `buffer`
// (kClientReadSize bytes): the chunk; nullopt when nothing has come yet,
// the buffer then given back so that the relay waits holding none.
std::optional<ClientChunk> read_client_chunk_now(boost::asio::ip::tcp::socket& socket,
                                                 rt::LentBuffer& buffer);

// Where the front ends' client reads differ.
struct ClientReadForm {
  // Reads one record's payload into the buffer it is given (`record_size`
  // bytes), waiting for the rest of a record begun: a client that speaks in
  // records. None: the client is read in plain chunks of what has come, up
  // to kClientReadSize bytes.
  rt::Task<ClientChunk> (*read_record)(boost::asio::ip::tcp::socket&, std::span<uint8_t>) = nullptr;
  std::size_t record_size = 0;
  // The read window the waits count in, each from its start, which the
  // front end looks at itself. None: the waits and record reads are
  // idle-checked.
  PendingOp* read_window = nullptr;
  // A wait during which the watch stopped the directions ends the step with
  // nothing, for the front end to report the stop from the step its
  // direction was in. Otherwise the step goes on from the wait's outcome.
  bool leave_when_stopped = false;
};

// The client-read step of a relay's upstream direction, in two calls, so
// that a chunk that has come already costs no coroutine frame:
//
//   std::optional<ClientChunk> read = reader.read_now();
//   if (!read) read = co_await reader.read_waiting();
//
// A chunk lies in a buffer lent by the calling thread and kept until the
// next read, so that it can be sent from where it lies; it is given back
// before every wait, so that a relay waiting for its client holds none.
class ClientReader {
 public:
  ClientReader(boost::asio::ip::tcp::socket& client, RelayWatch& watch, ClientReadForm form) noexcept
      : client_(client),
        watch_(watch),
        form_(form),
        buffer_(form.read_record ? form.record_size : kClientReadSize) {}

  // A plain client's chunk that has come already, read without waiting;
  // nullopt when the step must wait (nothing has come yet, or the client
  // speaks in records).
  std::optional<ClientChunk> read_now() {
    if (form_.read_record) return std::nullopt;
    return read_client_chunk_now(client_, buffer_);
  }

  // The step once read_now had nothing: a record's read, at once when the
  // client has input or woke the last wait; otherwise a wait for the
  // client, then the read of what came. The wait's error is the step's.
  // Nullopt only with `leave_when_stopped`, when the watch stopped the
  // directions during the wait. A plain client's wait and read are one
  // operation, awaited in the caller's own frame.
  rt::Task<std::optional<ClientChunk>> read_waiting();

 private:
  // Marks a wait or a record read for the watch, as the form says, until it
  // ends or is destroyed.
  class ReadMark {
   public:
    explicit ReadMark(ClientReader& reader) noexcept : reader_(&reader) { reader.begin_mark(); }
    ReadMark(ReadMark&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    ReadMark& operator=(ReadMark&&) = delete;
    ~ReadMark() {
      if (reader_) reader_->end_mark();
    }

   private:
    ClientReader* reader_;
  };
  struct WaitThenRead;

  void begin_mark() noexcept {
    if (form_.read_window)
      form_.read_window->begin();
    else
      ++watch_.idle_checked_reads;
  }
  void end_mark() noexcept {
    if (form_.read_window)
      form_.read_window->end();
    else
      --watch_.idle_checked_reads;
  }
  // The record form's step.
  rt::Task<std::optional<ClientChunk>> read_record_waiting();

  boost::asio::ip::tcp::socket& client_;
  RelayWatch& watch_;
  const ClientReadForm form_;
  rt::LentBuffer buffer_;
  // The client woke the last wait: the next record read goes ahead without
  // a look.
  bool woken_ = false;
};

// Writes all of `data` to a client with as many partial writes as needed.
// The write is pending on `deadline` while it runs, so the relay's watch
// holds it to one limit counted from its start; `deadline.written` counts
// the bytes out so far. A write error fails with its kind and the text of
// `write_stopped_error`; a write that takes no bytes with kind "write zero"
// and no text. An empty buffer succeeds at once.
rt::Task<rt::Status<rt::IoError>> write_all_with_deadline(boost::asio::ip::tcp::socket& socket,
                                                          std::span<const uint8_t> data, PendingOp& deadline);

// "bridge write stopped after {written}/{total} bytes: {cause}" of the kind.
rt::IoError write_stopped_error(rt::IoErrorKind kind, std::size_t written, std::size_t total,
                                std::string_view cause);

// total + n, held at the largest value instead of wrapping.
inline void add_saturating(uint64_t& total, uint64_t n) noexcept {
  total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
}

// Debug forms of errors as log lines and end reasons show them:
// Kind(TimedOut), Os { code: .., kind: .., message: ".." },
// Custom { kind: .., error: ".." }; Io(...), Handshake(...), Timeout,
// Canceled, Other("...").
std::string io_error_debug(const rt::IoError& error);
std::string connection_error_debug(const ws::ConnectionError& error);

}  // namespace zelpor::frontend
