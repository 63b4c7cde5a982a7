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
// Threads: the session's lock guards the streams, the dirty list, the
// counters and nghttp2 itself; nghttp2 is driven only by the owner thread
// (every callback runs on it with the lock held). Handlers touch their
// stream under the lock and wake the owner through MarkDirty. What needs
// the lock takes a Locked, which only Lock makes (and, for nghttp2's
// callbacks, the step that called nghttp2 with it), so a caller without
// the lock does not compile; debug builds check that it is this session's.
// Internal to the server implementation.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // The session's lock, held: proof for what needs it. Made by Lock.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // For waits on a stream's condition (which let it go meanwhile).
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class Http2SessionCore;
    explicit Locked(std::mutex& mutex) : lock_(mutex) {}
    std::unique_lock<std::mutex> lock_;
  };

  Http2SessionCore(SessionIo& io, const Handler& handler, const ServerOptions& options,
                   ConnectionInfo info, Http2Limits limits)
      : io_(io),
        handler_(handler),
        options_(options),
        info_(std::move(info)),
        limits_(limits),
        budget_(limits.budget != nullptr ? *limits.budget : ResourceBudget::Process()),
        files_(limits.file_reader != nullptr ? *limits.file_reader : FileReader::System()) {}
  ~Http2SessionCore();
  Http2SessionCore(const Http2SessionCore&) = delete;
  Http2SessionCore& operator=(const Http2SessionCore&) = delete;

  // The output batch (see output_).
  static constexpr std::size_t kWriteBatch = 64 * 1024;
  static constexpr std::size_t kOutputRoom = kWriteBatch + 32 * 1024;
  static constexpr auto kOutputIdle = std::chrono::seconds(1);

  Locked Lock() { return Locked(mutex_); }

  SessionIo& io() const { return io_; }
  const ServerOptions& options() const { return options_; }
  const Http2Limits& limits() const { return limits_; }
  // Reply bytes and file descriptors (see Http2Limits).
  ResourceBudget& budget() const { return budget_; }
  const FileReader& files() const { return files_; }

  // ---- Stepping (owner thread; http2_core.cc) ------------------------------

  // Sets the session up and queues its SETTINGS. False when nghttp2 could
  // not start one: the session is over.
  bool Start(Http2Host owner);
  Http2Session::Wait Pump();
  Http2Session::Wait Stop(bool cut);
  // Ends the session: every handler sees its stream closed; released now
  // when none runs, else by the last one to return.
  Http2Session::Wait End();
  // Once ended: output was still unsent.
  bool EndedWithUnsentOutput() const { return output_off_ < output_.size(); }

  // Queues `stream` for the owner thread and wakes it.
  void MarkDirty(const Locked& locked, const std::shared_ptr<Http2Stream>& stream);

 private:
  struct Callbacks;  // nghttp2's (http2_frames.cc)
  static void SetCallbacks(nghttp2_session_callbacks* callbacks);

  // Debug builds: `locked` holds this session's lock.
  void Check(const Locked& locked) const;

  bool Idle();
  // Applies what handlers asked for.
  void ApplyRequests(const Locked& locked);
  // Resets (RST_STREAM CANCEL) every stream whose reply has bytes due and
  // made no progress for the stall limit: the client's flow-control window
  // stays closed, or the reply's frames wait behind others that do. Its
  // descriptor and buffers go when nghttp2 closes it. Returns when the next
  // stream could stall.
  Clock::time_point ResetStalled(const Locked& locked, Clock::time_point now);
  // Asks the owner for a Pump, once until it comes.
  void Wake(const Locked& locked);

  // ---- Frame I/O (owner thread; http2_frames.cc) ---------------------------

  enum class Outcome { kContinue, kBlocked, kEnd };
  // Moves output to the connection until it would block.
  Outcome Send(bool& want_write);
  // Feeds what the connection has to nghttp2, a bounded amount per call.
  Outcome Receive(bool& progressed);
  // Queues the reply header of `stream` (and its body source).
  void Submit(const Locked& locked, const std::shared_ptr<Http2Stream>& stream);
  // Holds the output's room in the budget (or sets up one frame at a
  // time), and lets the output go with its hold (see `output_`).
  void TakeOutputRoom();
  void ReleaseOutput();
  std::shared_ptr<Http2Stream> Find(const Locked& locked, std::int32_t id);
  // The lock of the step that calls nghttp2 now, for its callbacks.
  const Locked& InNghttp2() const;

  // ---- Handlers (http2_exchange.cc) ----------------------------------------

  // Readies a stream whose request header is complete for a worker.
  void Dispatch(const Locked& locked, const std::shared_ptr<Http2Stream>& stream);
  // Hands the streams readied since the last call to the pool, or refuses
  // them (REFUSED_STREAM) when it takes no more. Owner thread, lock not
  // held.
  void PostDispatched();
  void RunHandler(const std::shared_ptr<Http2Stream>& stream);
  void Serve(const std::shared_ptr<Http2Stream>& stream);
  // A task (handler or file read) of this session on the pool: counted from
  // its posting to its return; the last one to return after the end
  // releases the session (the function returned, called by the caller once
  // it let the lock go).
  void TaskPosted(const Locked& locked);
  std::function<void()> TaskEnded(const Locked& locked);
  // A counted task that never ran (refused, or its stream closed first).
  void TaskDropped(const Locked& locked);

  // ---- File replies (http2_file_reply.cc) ----------------------------------

  // Reads the next chunk (at most `size` bytes) of `stream_id`'s file range:
  // here when its pages are in memory, else on the pool; when every worker
  // is busy the stream waits for one (WaitForWorker).
  void ReadFileChunk(const Locked& locked, std::int32_t stream_id, std::int64_t size);
  // A chunk read the pool refused: the stream asks again at the next
  // retry (RetryFileReads), which comes once a task of this session returns
  // (TaskEnded) or kFileRetry later.
  void WaitForWorker(const Locked& locked, const std::shared_ptr<Http2Stream>& stream);
  void RetryFileReads(const Locked& locked, Clock::time_point now);
  static constexpr auto kFileRetry = std::chrono::milliseconds(5);
  // Appends a DATA frame whose bytes come from the stream's file chunk
  // (nghttp2's no-copy frames). Owner thread, inside nghttp2.
  int SendFileData(const Locked& locked, Http2Stream& stream, const nghttp2_frame& frame,
                   const std::uint8_t* header, std::size_t length);
  void FileChunkTask(const std::shared_ptr<Http2Stream>& stream, const FileRange::Pending& read);

  SessionIo& io_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnectionInfo info_;
  const Http2Limits limits_;
  ResourceBudget& budget_;
  const FileReader& files_;

  Http2Host host_;  // set by Start

  // ---- Under the lock -------------------------------------------------------
  std::mutex mutex_;
  nghttp2_session* session_ = nullptr;
  Locked* in_nghttp2_ = nullptr;  // see InNghttp2
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> dirty_;
  std::vector<std::shared_ptr<Http2Stream>> to_post_;  // dispatched, not yet posted
  bool wake_pending_ = false;
  std::size_t connection_credit_ = 0;  // input of closed streams to grant back
  // Handlers (and file reads) posted to the pool and not yet returned.
  std::size_t active_handlers_ = 0;
  // Streams whose chunk read waits for a worker, asked again at
  // file_retry_at_ (see WaitForWorker).
  std::vector<std::shared_ptr<Http2Stream>> file_retry_;
  Clock::time_point file_retry_at_;
  // The session is over: no further stream, every handler sees its stream
  // closed; the last one to return releases the session.
  bool ended_ = false;

  // ---- Owner thread ---------------------------------------------------------
  // Output not yet taken by the connection. While streams run it holds
  // kOutputRoom bytes of the budget (`output_held_`) and takes batches of
  // up to kWriteBatch; without a hold (the budget spent) it takes one frame
  // at a time (`output_batch_` 1). Let go, with its hold, once it is empty
  // and no stream was open for kOutputIdle.
  std::string output_;
  std::size_t output_off_ = 0;
  ResourceBudget::Hold output_held_;
  std::size_t output_batch_ = kWriteBatch;
  Clock::time_point last_request_;
  Clock::time_point last_write_;
  Clock::time_point next_stall_check_;  // see ResetStalled
  bool failed_ = false;                 // ending: only the remaining output is sent
  bool goaway_sent_ = false;
};

}  // namespace platform::http::internal
