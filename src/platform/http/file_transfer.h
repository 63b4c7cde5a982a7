// The last file piece of an HTTP/1.1 reply, sent from the reactor after
// the handler returned, so a client that reads slowly holds no worker. It
// owns a duplicate of the handler's descriptor (the handler may close its
// own at once), the range still due, and the bytes that close the reply
// after the file (chunk trailer, last chunk). Each Step sends what the
// socket takes without waiting: plain sockets with sendfile, TLS through a
// bounded buffer that exists only while the transfer runs. A file that
// fails to read or ends early ends the transfer with an error, so the
// client sees a broken reply, never wrong bytes. The duplicate and the
// buffer are held under the process's budget (resource_budget.h) while the
// transfer runs. Internal to the server.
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

#include "platform/http/resource_budget.h"
#include "platform/http/session_io.h"
#include "platform/http/socket_transport.h"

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
  bool Active() const { return fd_ >= 0 || tail_sent_ < tail_.size(); }
  // Ends the transfer: closes the duplicate and frees the buffer.
  void Reset();
  // The next Step with `budget` may have to wait for the disk: the file
  // pages it would read (the first and the last of them) are not in the
  // page cache, or the file system cannot tell without reading.
  bool StepReadsDisk(std::int64_t budget) const;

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
      if (fd_ >= 0) CloseFile();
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
    for (;;) {
      IoStatus status = Step(transport);
      if (status == IoStatus::kOk) return true;
      if ((status != IoStatus::kWantWrite && status != IoStatus::kWantRead) ||
          !WaitFor(transport.Fd(), status == IoStatus::kWantRead ? POLLIN : POLLOUT,
                   Clock::now() + stall)) {
        Reset();
        return false;
      }
    }
  }

 private:
  bool FileDue() const { return Unsent() > 0; }
  // Bytes of the file not yet sent: unread, or read and not yet taken.
  std::int64_t Unsent() const { return left_ + static_cast<std::int64_t>(filled_ - buffered_); }
  void CloseFile();
  // Reads the next piece of the file into the buffer; false when the file
  // cannot deliver it.
  bool Refill();

  template <class Transport>
  IoStatus StepFile(Transport& transport, std::int64_t budget) {
    if constexpr (Transport::kZeroCopyFiles) {
      if (!corked_) {
        transport.Cork(true);
        corked_ = true;
      }
      std::int64_t allowed = std::min(left_, budget);
      std::int64_t rest = left_ - allowed;
      IoStatus status = transport.SendFileSome(fd_, offset_, allowed);
      left_ = rest + allowed;
      return status;
    } else {
      if (buffered_ == filled_ && !Refill()) return IoStatus::kError;
      std::size_t written = 0;
      // Unchanged bytes at the same place until the transport took them, as
      // a TLS write that must be retried requires.
      IoStatus status = transport.Write(buffer_.get() + buffered_, filled_ - buffered_, written);
      if (status == IoStatus::kOk) buffered_ += written;
      return status;
    }
  }

  int fd_ = -1;
  ResourceBudget::Hold held_;  // the duplicate and the buffer, while fd_ is open
  std::int64_t offset_ = 0;    // next byte of the file to send or read
  std::int64_t left_ = 0;      // bytes of the file not yet sent or read
  bool corked_ = false;
  // Read ahead, for transports that cannot send from a file.
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t buffered_ = 0;  // of filled_, sent
  std::string tail_;
  std::size_t tail_sent_ = 0;
};

}  // namespace platform::http::internal
