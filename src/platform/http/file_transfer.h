// The last file piece of an HTTP/1.1 reply, sent from the reactor after
// the handler returned, so a client that reads slowly holds no worker: the
// file's range (a FileRange: the duplicate descriptor, the range due, the
// read-ahead buffer, all under the process's budget) and the bytes that
// close the reply after the file (chunk trailer, last chunk). Each Step
// sends what the socket takes without waiting: plain sockets with sendfile,
// TLS through the range's bounded buffer, which exists only while the
// transfer runs. A file that fails to read or ends early ends the transfer
// with an error, so the client sees a broken reply, never wrong bytes.
// Internal to the server.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/file_range.h"
#include "platform/http/session_io.h"
#include "platform/http/socket_transport.h"
#include "platform/http/stall_clock.h"

namespace platform::http::internal {

class FileTransfer {
 public:
  // Bytes read ahead of a TLS transport per step at most.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  FileTransfer() = default;
  ~FileTransfer() { Reset(); }
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Takes `length` bytes of `fd` from `offset` (the descriptor is
  // duplicated; the caller keeps its own); `buffered`: the transport cannot
  // send from a file, so the transfer reads ahead into a buffer. False when
  // the budget has no descriptor (or buffer) left or no duplicate could be
  // made: the caller then sends the file itself.
  bool Start(int fd, std::int64_t offset, std::int64_t length, bool buffered);
  // Bytes that go out after the file (and after tail bytes queued before).
  void AppendTail(std::string_view bytes) { tail_.append(bytes); }
  bool Active() const { return range_.IsOpen() || tail_sent_ < tail_.size(); }
  // Ends the transfer: closes the duplicate and frees the buffer.
  void Reset();
  // The next Step with `budget` may have to wait for the disk: the file
  // pages it would read (the first and the last of them) are not in the
  // page cache, or the file system cannot tell without reading.
  bool StepReadsDisk(std::int64_t budget) const { return range_.ReadsDisk(budget); }

  // Bytes of the file one reactor step sends at most, so a client that
  // reads as fast as the disk delivers does not hold the reactor's other
  // connections up.
  static constexpr std::int64_t kReactorStep = 1 << 20;

  // Sends what the transport takes now, up to about `budget` bytes of the
  // file: kOk once everything (file and tail) is out, kWantWrite or
  // kWantRead to continue at that readiness (kWantWrite also when the
  // budget is spent), kError when the socket failed or the file could not
  // deliver its range.
  template <class Transport>
  IoStatus Step(Transport& transport, std::int64_t budget = INT64_MAX) {
    std::int64_t start = Unsent();
    for (;;) {
      if (FileDue()) {
        if (start - Unsent() >= budget) return IoStatus::kWantWrite;
        IoStatus status = StepFile(transport, budget);
        if (status != IoStatus::kOk) return status;
        continue;
      }
      range_.Close();
      if (tail_sent_ == tail_.size()) break;
      std::size_t written = 0;
      IoStatus status =
          transport.Write(tail_.data() + tail_sent_, tail_.size() - tail_sent_, written);
      if (status != IoStatus::kOk) return status;
      tail_sent_ += written;
    }
    if constexpr (Transport::kZeroCopyFiles) transport.Cork(false);
    Reset();
    return IoStatus::kOk;
  }

  // Sends while the client keeps up: waits up to `keep_up` for each bit of
  // progress, and returns the readiness it waits for (the transfer stays
  // active) when the client lets that pass, kOk once everything is out,
  // kError on failure.
  template <class Transport>
  IoStatus Pursue(Transport& transport, std::chrono::milliseconds keep_up) {
    for (;;) {
      IoStatus status = Step(transport);
      if (status != IoStatus::kWantWrite && status != IoStatus::kWantRead) return status;
      if (!WaitFor(transport.Fd(), status == IoStatus::kWantRead ? POLLIN : POLLOUT,
                   Clock::now() + keep_up)) {
        return status;
      }
    }
  }

  // Sends the rest, waiting up to `stall` for each bit of progress (a
  // worker completing the transfer before the reply goes on). Ends the
  // transfer either way; false when it failed.
  template <class Transport>
  bool Complete(Transport& transport, std::chrono::milliseconds stall) {
    StallClock clock(stall);
    for (;;) {
      std::int64_t before = Unsent();
      IoStatus status = Step(transport);
      if (status == IoStatus::kOk) return true;
      if (Unsent() != before) clock.Progress();
      if ((status != IoStatus::kWantWrite && status != IoStatus::kWantRead) ||
          clock.Stalled(Clock::now()) ||
          !WaitFor(transport.Fd(), status == IoStatus::kWantRead ? POLLIN : POLLOUT,
                   clock.Deadline())) {
        Reset();
        return false;
      }
    }
  }

 private:
  bool FileDue() const { return Unsent() > 0; }
  // Bytes of the file not yet sent: unread, or read and not yet taken.
  std::int64_t Unsent() const { return range_.Unsent(); }

  template <class Transport>
  IoStatus StepFile(Transport& transport, std::int64_t budget) {
    if constexpr (Transport::kZeroCopyFiles) {
      if (!corked_) {
        transport.Cork(true);
        corked_ = true;
      }
      std::int64_t offset = range_.offset();
      std::int64_t allowed = std::min(range_.Unread(), budget);
      std::int64_t asked = allowed;
      IoStatus status = transport.SendFileSome(range_.fd(), offset, allowed);
      range_.Skip(asked - allowed);
      return status;
    } else {
      if (range_.Buffered() == 0 && range_.ReadNow(kBufferSize) != FileRange::Read::kDone) {
        return IoStatus::kError;
      }
      std::size_t written = 0;
      // Unchanged bytes at the same place until the transport took them, as
      // a TLS write that must be retried requires.
      IoStatus status = transport.Write(range_.Data(), range_.Buffered(), written);
      if (status == IoStatus::kOk) range_.Take(written);
      return status;
    }
  }

  FileRange range_;
  bool corked_ = false;
  std::string tail_;
  std::size_t tail_sent_ = 0;
};

}  // namespace platform::http::internal
