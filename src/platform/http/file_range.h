// A range of a file that a reply sends after its handler returned, the
// part both protocols share (an HTTP/1.1 FileTransfer, an HTTP/2 stream's
// file reply): a duplicate of the handler's descriptor (the handler may
// close its own at once), the bytes still due and a read-ahead buffer, the
// descriptor and the buffer's room held under a budget (resource_budget.h)
// while the range is open. Reads go through a FileReader; the range tells
// whether its next read may wait for the disk (the page-cache probe) and
// reads without waiting when the pages are in memory. A file that fails to
// read or ends before the range does breaks it (Read::kBroken): the reply
// must then end broken, never pass missing bytes for a complete reply.
//
// Not thread-safe: the owner serialises calls. A read may run on another
// thread between Prepare and Commit (see Pending); meanwhile the owner
// touches nothing of the range but Unread, Buffered and Unsent. Internal
// to the server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/http/file_reader.h"
#include "platform/http/resource_budget.h"

namespace platform::http::internal {

class FileRange {
 public:
  FileRange() = default;
  ~FileRange() { Close(); }
  FileRange(const FileRange&) = delete;
  FileRange& operator=(const FileRange&) = delete;

  // Takes `length` bytes of `fd` from `offset` (a duplicate descriptor),
  // with room for up to `buffer` bytes read ahead (0: the range is sent
  // from the descriptor itself), both under `budget`; `files` outlives the
  // range. False, with nothing held, when the budget has no descriptor or
  // room left or no duplicate could be made.
  bool Open(ResourceBudget& budget, int fd, std::int64_t offset, std::int64_t length,
            std::size_t buffer, const FileReader& files = FileReader::System());
  // Lets the descriptor and the buffer go, with their hold.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  int fd() const { return fd_; }
  // The next byte to read (or send from the descriptor).
  std::int64_t offset() const { return offset_; }
  // Bytes of the range not yet read (nor sent from the descriptor).
  std::int64_t Unread() const { return unread_; }
  // Bytes read ahead and not yet taken; they start at Data().
  std::size_t Buffered() const { return filled_ - taken_; }
  const char* Data() const { return buffer_.get() + taken_; }
  // Bytes of the range not yet gone out.
  std::int64_t Unsent() const { return unread_ + static_cast<std::int64_t>(Buffered()); }
  // `n` bytes of the buffer went out.
  void Take(std::size_t n);
  // `n` bytes went out from the descriptor itself (sendfile).
  void Skip(std::int64_t n);

  // The next read of up to `span` bytes may wait for the disk: its first
  // or last page is not in the page cache, or the file system cannot tell.
  // False while bytes are read ahead, or nothing is left to read.
  bool ReadsDisk(std::int64_t span) const;

  enum class Read { kDone, kWouldWait, kBroken };
  // Reads up to `want` bytes into the empty buffer: ReadCached only pages
  // in memory (kWouldWait when they are not, or the file system cannot
  // tell), ReadNow waiting for the disk.
  Read ReadCached(std::size_t want);
  Read ReadNow(std::size_t want);

  // A read on another thread: Prepare (owner) readies the buffer for up to
  // `want` bytes; Perform (any thread, once) reads; Commit (owner) takes
  // what it read. Valid until Commit or Close.
  struct Pending {
    const FileReader* files = nullptr;
    int fd = -1;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    ssize_t Perform() const { return files->Read(fd, buffer, size, offset); }
  };
  Pending Prepare(std::size_t want);
  Read Commit(ssize_t got);

 private:
  // Grows the (empty) buffer to the next read's size; returns it.
  std::size_t Ready(std::size_t want);

  const FileReader* files_ = &FileReader::System();
  int fd_ = -1;
  ResourceBudget::Hold held_;
  std::int64_t offset_ = 0;
  std::int64_t unread_ = 0;
  // The file system answers reads that must not wait (found out by the
  // first one it refuses, a probe of ReadsDisk included).
  mutable bool nowait_ = true;
  std::size_t room_ = 0;  // the buffer's room in the budget
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;  // of filled_
};

}  // namespace platform::http::internal
