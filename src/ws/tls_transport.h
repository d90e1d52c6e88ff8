// The client side of TLS over a connected TCP socket. OpenSSL reads and
// writes the socket's descriptor itself, through a small BIO of ours, so no
// record passes through a buffer of the transport: an idle connection keeps
// only OpenSSL's connection state, whose record buffers are given back
// while they are empty. The BIO makes the ClientHello cut of
// client_hello_split.h on the first write.
//
// A TLS 1.3 connection with one of the suites of tls_records.h goes
// further: once it is established, the server's tickets taken and the
// connection quiet, its records are sealed and opened here with the
// connection's traffic secrets and the TLS library's connection is freed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "ws/client_hello_split.h"
#include "ws/tls_records.h"
#include "ws/transport.h"

struct ssl_st;
struct ssl_ctx_st;

namespace zelpor::ws {

class TlsTransport final : public Transport {
 public:
  // Null when the TLS library cannot make the connection's state.
  static std::unique_ptr<TlsTransport> create(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context,
                                              bool split_client_hello);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Gives a client context what its connections need to take their records
  // over: each connection's traffic secrets, through the key log callback
  // (kept by the connection's transport, never written anywhere; set only
  // with a TLS library the take-over is tested with), and the AEAD library
  // made ready. Called once, when the context is built.
  static void prepare_context(ssl_ctx_st* context);

  // The take-over rests on how the TLS library reads and counts records,
  // which it is tested with for the releases 3.0.x only: with any other
  // library (OpenSSL_version_num()), and while the engine's setting is off,
  // the library keeps the connection.
  static constexpr unsigned long kTakeOverTestedFrom = 0x30000000UL;   // 3.0.0
  static constexpr unsigned long kTakeOverTestedBelow = 0x30100000UL;  // 3.1.0
  static bool take_over_tested_with(unsigned long openssl_version) noexcept;

  // The connection, for its set-up before the handshake and what is asked
  // of it after; null once the records are sealed and opened here.
  ssl_st* native_handle() const noexcept { return ssl_; }
  bool records_taken_over() const noexcept { return taken_over_.load(std::memory_order_acquire); }
  // The client handshake; run before the transport is shared. Errors as the
  // reads report them (an end of the stream without close_notify is
  // stream_truncated).
  Task<boost::system::error_code> handshake();

  // After the handshake, every operation runs on a strand of the socket's
  // executor, so the reader and the writer never use the connection at the
  // same time, whichever loops they run on. Once the records are taken
  // over, the reader and the writer run on the caller's own thread instead,
  // each with its own state; the little they share is kept under a lock.
  Task<rt::Result<std::size_t, rt::IoError>> read_some(boost::asio::mutable_buffer buffer) override;
  // Waits until a read_some would not wait: the records that arrive are
  // deciphered and their data kept by the TLS library, so the waiting
  // reader holds no buffer. An end of the stream or an error met meanwhile
  // is kept for that read.
  bool can_wait_readable() const noexcept override { return true; }
  Task<rt::Status<rt::IoError>> wait_readable() override;
  bool has_waited_input() const noexcept override { return waited_.load(std::memory_order_acquire); }
  Task<rt::Status<rt::IoError>> write_all(std::span<const boost::asio::const_buffer> buffers) override;
  // The deadline's timer is armed only while a write waits for room.
  Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> write_all_by(
      std::span<const boost::asio::const_buffer> buffers, rt::Clock::time_point deadline) override;
  // Sends close_notify and waits for the peer's (or the end of its stream).
  Task<rt::Status<rt::IoError>> shutdown() override;
  std::optional<rt::Executor> socket_executor() override { return socket_.get_executor(); }

  // What the TLS library wrote and the socket has not taken, past which the
  // reader reads nothing more until the socket takes it: a peer that keeps
  // asking for our KeyUpdate and reads nothing makes the reader's own records
  // pile up, whether or not it lets the socket go empty. Above the most a
  // write leaves there (a write of TLS 1.2's packed records, eight of
  // 16 KiB), so that the reader never waits for a writer's bytes.
  static constexpr std::size_t kMostUnsentWhileReading = 256 * 1024;
  // The most one call of the TLS library reads from the socket. The library
  // goes on over handshake records as long as the socket has bytes, writing
  // the KeyUpdate each one asks for: past this, or once `unsent` is past its
  // bound, the socket's read answers "retry" and the call returns to the
  // reader, which sends or waits as it does for data.
  static constexpr std::size_t kMostReadPerCall = 64 * 1024;
  // What waits in `unsent` now; for a caller that neither reads nor writes
  // at the time.
  std::size_t unsent_bytes() const noexcept { return end_.unsent.size(); }

  // What the BIO reads and writes, and what it met there.
  struct SocketEnd {
    int fd = -1;
    int os_error = 0;                // errno of the last failed call, 0 when none
    bool eof = false;                // the peer ended its stream
    std::size_t read_this_call = 0;  // read since the TLS library's call began
    ClientHelloSplit split;
    // What the socket did not take of the records the TLS library wrote
    // (the library counts them as sent), to be sent before anything else.
    struct Unsent {
      std::vector<uint8_t> bytes;
      std::size_t from = 0;  // sent before it
      bool empty() const noexcept { return from == bytes.size(); }
      std::size_t size() const noexcept { return bytes.size() - from; }
      const uint8_t* data() const noexcept { return bytes.data() + from; }
      void append(const uint8_t* at, std::size_t n);
      // The first n bytes went; the block goes once all went.
      void consume(std::size_t n) noexcept;
    } unsent;
    // The records that passed each way, for the sequence numbers; counted
    // only while the records may still be taken over.
    bool counting = false;
    RecordCounter received;
    RecordCounter sent;
  };

 private:
  TlsTransport(boost::asio::ip::tcp::socket socket, ssl_st* ssl, bool split_client_hello);

  enum class Next { Done, WaitRead, WaitWrite, Failed };
  struct Step {
    Next next = Next::Done;
    std::size_t n = 0;
    boost::system::error_code ec;
  };
  // One call of the TLS library and what it asks for next.
  template <class Call>
  Step perform(Call call);
  // When a write gives up waiting for the socket, and whether it did.
  struct WriteDeadline {
    rt::Clock::time_point at;
    bool passed = false;
  };
  // What becomes of the records the socket did not take at once after each
  // call: sent whole before the call goes on (waiting for room), or only
  // as far as the socket takes them now (the reader's calls).
  enum class Unsent { Awaited, Tried };
  Task<boost::system::error_code> flush_unsent(WriteDeadline* deadline);
  void send_unsent_now();
  bool reader_held_back(boost::system::error_code& ec);
  // The call again until it is done or fails, waiting for the socket in
  // between as it asks (until `deadline`, when given).
  template <class Call>
  Task<Step> drive(Call call, Unsent unsent, WriteDeadline* deadline = nullptr);
  Task<boost::system::error_code> wait_socket(boost::asio::socket_base::wait_type type);
  Task<boost::system::error_code> wait_socket_by(boost::asio::socket_base::wait_type type,
                                                 WriteDeadline* deadline);
  boost::system::error_code failure_code();
  // Logs the first failure of the established connection that the TLS
  // library (or the records here, with its codes) reports.
  void note_failure(std::string_view direction, const boost::system::error_code& ec);

  Task<rt::Result<std::size_t, rt::IoError>> read_some_on_strand(boost::asio::mutable_buffer buffer);
  // After the take-over, on the caller's thread.
  Task<rt::Status<rt::IoError>> wait_records_readable();
  // The reader's wait, run on the strand as one operation: what can be done
  // at once (a peek, the take-over, records taken in), then a wait for the
  // socket, again until a read would not wait.
  template <class Handler>
  struct ReadableWait;
  // What the wait does without waiting: nullopt when a read would not wait
  // now (what it met kept for that read), else what the socket must be
  // waited for.
  std::optional<boost::asio::socket_base::wait_type> readable_step();
  // On the strand until the take-over, on the caller's thread after it.
  Task<rt::Status<rt::IoError>> write_all_until(std::span<const boost::asio::const_buffer> buffers,
                                                WriteDeadline* deadline);
  Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> write_all_by_deadline(
      std::span<const boost::asio::const_buffer> buffers, rt::Clock::time_point at);
  Task<rt::Status<rt::IoError>> shutdown_on_strand();

  // The take-over: what the TLS library's connection leaves for it, and
  // whether it can happen now.
  struct TakeOver;
  struct Records;
  void prepare_take_over();
  void give_up_take_over();
  bool take_records_over();

  // Reads, waits and writes once the records are taken over. Ready: data
  // or an end for the reader; More: a record taken with nothing for it;
  // Blocked: nothing has arrived.
  enum class Intake { Ready, More, Blocked };
  Intake take_in(boost::asio::mutable_buffer into, std::size_t& taken);
  std::optional<boost::asio::socket_base::wait_type> records_readable_step();
  Intake take_in_one_record();
  RecordCipher& read_opener();
  bool whole_record_arrived();
  std::size_t open_records(RecordCipher& opener, uint8_t* area, std::size_t have, std::size_t& plaintext);
  bool open_record(RecordCipher& opener, std::span<uint8_t> record, uint8_t* plaintext_at,
                   std::size_t& plaintext);
  bool take_handshake(std::span<const uint8_t> content);
  static std::optional<RecordFault> count_toward_limits(Records& r, uint8_t type,
                                                        std::span<const uint8_t> content);
  void fail_records(RecordFault fault);
  void end_records(boost::system::error_code ec);
  void end_by_socket(bool eof, int os_error);
  std::size_t deliver_held(boost::asio::mutable_buffer into);
  // What a read returns without waiting, or nullopt when nothing has come.
  std::optional<rt::Result<std::size_t, rt::IoError>> read_records_now(boost::asio::mutable_buffer buffer);
  Task<rt::Result<std::size_t, rt::IoError>> read_records(boost::asio::mutable_buffer buffer);
  struct WriteInFlight;
  bool take_update_owed();
  Task<rt::Status<rt::IoError>> write_records(std::span<const boost::asio::const_buffer> buffers,
                                              WriteDeadline* deadline);
  Task<rt::Status<rt::IoError>> shutdown_records();
  std::optional<std::size_t> seal_record(uint8_t type, std::span<const std::span<const uint8_t>> pieces,
                                         RecordCipher& sealer, uint8_t* out);
  Task<boost::system::error_code> send_sealed(const uint8_t* out, std::size_t length,
                                              WriteDeadline* deadline);
  Task<boost::system::error_code> send_record(uint8_t type, std::span<const std::span<const uint8_t>> pieces,
                                              RecordCipher& sealer, uint8_t* out);
  struct WriteGivenUp;
  // Writing is over for good: a write or a record given up half way, a
  // seal that failed, or the reader's fatal alert sent.
  void break_writing();
  boost::system::error_code seal_data_record(std::span<const std::span<const uint8_t>> pieces,
                                             RecordCipher& sealer, uint8_t* out, std::size_t& sealed);

  boost::asio::ip::tcp::socket socket_;
  SocketEnd end_;
  ssl_st* ssl_;
  boost::asio::strand<boost::asio::ip::tcp::socket::executor_type> strand_;
  // What the next read returns instead of data, once a wait met it: Ok(0)
  // at the end of the stream, or the error.
  std::optional<rt::Result<std::size_t, rt::IoError>> met_;
  // Until the take-over, or until it is given up.
  std::unique_ptr<TakeOver> take_over_;
  // After the take-over.
  std::unique_ptr<Records> records_;
  // Set once records_ is, for the reader and the writer off the strand.
  std::atomic<bool> taken_over_{false};
  // After the take-over, the reader's state (held records, read keys,
  // met_) is the reader's own, and the writer's (write keys, the sealer) the
  // writer's own while a write is in flight. The reader's steps, and the
  // close's reads of what the peer still sends, take read_lock_; the
  // reader's few steps on the writer's side (a fatal alert, a KeyUpdate
  // owed, the sealer given back when quiet) and a write's start and end take
  // write_lock_ (read_lock_ first when both are held).
  std::mutex read_lock_;
  std::mutex write_lock_;
  bool write_in_flight_ = false;
  // Under write_lock_, in both lives.
  bool write_broken_ = false;
  boost::asio::ip::tcp::endpoint peer_;
  // The next read_some will not wait; read by the reader off the strand.
  std::atomic<bool> waited_{false};
  // The reader's last recv emptied the socket.
  bool drained_ = false;
  std::atomic<bool> failure_logged_{false};
};

}  // namespace zelpor::ws
