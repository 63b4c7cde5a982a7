// The state of one HTTP/2 session behind Http2Session, shared by the
// session's owner thread (the reactor, or Run's thread) and the handlers of
// its streams on the pool. The work is split by concept over four sources:
//
// - http2_core.cc: stepping the session (Start, Pump, Stop, End) and
//   applying what handlers asked for between two steps;
// - http2_frames.cc: frame I/O (Send, Receive) and nghttp2's callbacks,
//   which assemble requests, close streams and pull reply bytes;
// - http2_exchange.cc: requests handed to the pool and the handler's view
//   of its stream (Http2Exchange);
// - http2_file_reply.cc: file ranges a reply sends, read chunk by chunk
//   (never on the owner thread from the disk).
//
// Threads: `mutex` guards the streams, the dirty list, the counters and
// nghttp2 itself; nghttp2 is driven only by the owner thread (every
// callback runs on it with the lock held). Handlers touch their stream
// under the lock and wake the owner through MarkDirty. Internal to the
// server implementation.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http2_session.h"
#include "platform/http/http2_stream.h"

namespace platform::http::internal {

class Http2SessionCore {
 public:
  Http2SessionCore(SessionIo& io, const Handler& handler, const ServerOptions& options,
                   ConnectionInfo info, Http2Limits limits)
      : io(io),
        handler(handler),
        options(options),
        info(std::move(info)),
        limits(limits),
        budget(limits.budget != nullptr ? *limits.budget : ResourceBudget::Process()),
        files(limits.file_reader != nullptr ? *limits.file_reader : FileReader::System()) {}
  ~Http2SessionCore();
  Http2SessionCore(const Http2SessionCore&) = delete;
  Http2SessionCore& operator=(const Http2SessionCore&) = delete;

  // ---- Stepping (owner thread; http2_core.cc) ------------------------------

  // Sets the session up and queues its SETTINGS. False when nghttp2 could
  // not start one: the session is over.
  bool Start(Http2Host owner);
  Http2Session::Wait Pump();
  Http2Session::Wait Stop(bool cut);
  // Ends the session: every handler sees its stream closed; released now
  // when none runs, else by the last one to return.
  Http2Session::Wait End();
  bool Idle();
  // Applies what handlers asked for. Lock held.
  void ApplyRequests();
  // Resets (RST_STREAM CANCEL) every stream whose reply has bytes due and
  // made no progress for the stall limit: the client's flow-control window
  // stays closed, or the reply's frames wait behind others that do. Its
  // descriptor and buffers go when nghttp2 closes it. Returns when the next
  // stream could stall. Lock held.
  Clock::time_point ResetStalled(Clock::time_point now);

  // Queues `stream` for the owner thread and wakes it. Lock held.
  void MarkDirty(const std::shared_ptr<Http2Stream>& stream);
  // Asks the owner for a Pump, once until it comes. Lock held.
  void Wake();

  // ---- Frame I/O and nghttp2 callbacks (owner thread; http2_frames.cc) ----

  enum class Outcome { kContinue, kBlocked, kEnd };
  // Moves output to the connection until it would block.
  Outcome Send(bool& want_write);
  // Feeds what the connection has to nghttp2, a bounded amount per call.
  Outcome Receive(bool& progressed);
  // Queues the reply header of `stream` (and its body source). Lock held.
  void Submit(const std::shared_ptr<Http2Stream>& stream);
  // Holds the output's room in the budget (or sets up one frame at a
  // time), and lets the output go with its hold (see `output`).
  void TakeOutputRoom();
  void ReleaseOutput();
  // Registers the callbacks below with nghttp2.
  static void SetCallbacks(nghttp2_session_callbacks* callbacks);

  std::shared_ptr<Http2Stream> Find(std::int32_t id);

  // ---- Handlers (http2_exchange.cc) ----------------------------------------

  // Readies a stream whose request header is complete for a worker. Lock
  // held.
  void Dispatch(const std::shared_ptr<Http2Stream>& stream);
  // Hands the streams readied since the last call to the pool, or refuses
  // them (REFUSED_STREAM) when it takes no more. Owner thread, lock not
  // held.
  void PostDispatched();

  // ---- File replies (http2_file_reply.cc) ----------------------------------

  // Reads the next chunk (at most `size` bytes) of `stream_id`'s file range:
  // here when its pages are in memory, else on the pool; when every worker
  // is busy the stream waits for one (WaitForWorker). Lock held.
  void ReadFileChunk(std::int32_t stream_id, std::int64_t size);
  // A chunk read the pool refused: the stream asks again at the next
  // retry (RetryFileReads), which comes once a task of this session returns
  // (WorkerFreed) or kFileRetry later. Lock held.
  void WaitForWorker(const std::shared_ptr<Http2Stream>& stream);
  void RetryFileReads(Clock::time_point now);
  void WorkerFreed();
  static constexpr auto kFileRetry = std::chrono::milliseconds(5);
  // Appends a DATA frame whose bytes come from the stream's file chunk
  // (nghttp2's no-copy frames). Owner thread, lock held.
  int SendFileData(Http2Stream& stream, const nghttp2_frame& frame, const std::uint8_t* header,
                   std::size_t length);

  SessionIo& io;
  const Handler& handler;
  const ServerOptions& options;
  ConnectionInfo info;
  Http2Limits limits;
  ResourceBudget& budget;  // reply bytes and file descriptors (see Http2Limits)
  const FileReader& files;

  nghttp2_session* session = nullptr;
  Http2Host host;

  std::mutex mutex;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams;
  std::vector<std::shared_ptr<Http2Stream>> dirty;
  std::vector<std::shared_ptr<Http2Stream>> to_post;  // dispatched, not yet posted
  bool wake_pending = false;
  std::size_t connection_credit = 0;  // input of closed streams to grant back
  // Handlers (and file reads) posted to the pool and not yet returned.
  std::size_t active_handlers = 0;
  // Streams whose chunk read waits for a worker, asked again at
  // file_retry_at (see WaitForWorker).
  std::vector<std::shared_ptr<Http2Stream>> file_retry;
  Clock::time_point file_retry_at;
  // The session is over: no further stream, every handler sees its stream
  // closed; the last one to return releases the session.
  bool ended = false;

  // Output not yet taken by the connection (owner thread). While streams
  // run it holds kOutputRoom bytes of the budget (`output_held`) and takes
  // batches of up to kWriteBatch; without a hold (the budget spent) it
  // takes one frame at a time (`output_batch` 1). Let go, with its hold,
  // once it is empty and no stream was open for kOutputIdle.
  static constexpr std::size_t kWriteBatch = 64 * 1024;
  static constexpr std::size_t kOutputRoom = kWriteBatch + 32 * 1024;
  static constexpr auto kOutputIdle = std::chrono::seconds(1);
  std::string output;
  std::size_t output_off = 0;
  ResourceBudget::Hold output_held;
  std::size_t output_batch = kWriteBatch;

  // Owner thread.
  Clock::time_point last_request;
  Clock::time_point last_write;
  Clock::time_point next_stall_check;  // see ResetStalled
  bool failed = false;                 // ending: only the remaining output is sent
  bool goaway_sent = false;

 private:
  void RunHandler(const std::shared_ptr<Http2Stream>& stream);
  void Serve(const std::shared_ptr<Http2Stream>& stream);
  void FileChunkTask(const std::shared_ptr<Http2Stream>& stream, const FileRange::Pending& read);
};

}  // namespace platform::http::internal
