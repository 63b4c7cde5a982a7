// SHA-256 of a stream computed beside its copy: the copier fills buffers
// lent by the pipe and hands them back in stream order; a thread of the
// pipe's own hashes them while the copier reads and writes the next ones.
// At most `buffers` buffers of `buffer_bytes` exist, so the memory is
// bounded whatever the stream's length. The first `inline_bytes` are hashed
// on the copier's thread (a small file never starts a thread), and so is
// everything when no thread can be started.
//
// One copier uses a pipe: Acquire may be called on one thread and Submit on
// another (each always on the same one, or handed over with a
// synchronisation such as starting or joining a thread); Finish after the
// last Submit has returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/digest/sha256.h"

namespace platform::digest {

struct Sha256PipeOptions {
  std::size_t buffer_bytes = 256 * 1024;
  std::size_t buffers = 4;
  std::uint64_t inline_bytes = 1024 * 1024;
};

class Sha256Pipe {
 public:
  explicit Sha256Pipe(const Sha256PipeOptions& options = {});
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;
  // Ends the thread (the digest is then lost).
  ~Sha256Pipe();

  std::size_t buffer_bytes() const { return options_.buffer_bytes; }
  // A buffer of buffer_bytes() to fill; waits while every buffer is being
  // hashed. Each acquired buffer goes back through exactly one Submit.
  char* Acquire();
  // Hands back a buffer acquired from this pipe, its first `size` bytes the
  // next part of the stream (0 gives it back unhashed).
  void Submit(char* buffer, std::size_t size);
  // The digest of everything submitted; waits for the thread and ends it.
  // Call once, with no buffer acquired and not submitted.
  Sha256Digest Finish();

 private:
  void Run();

  const Sha256PipeOptions options_;
  std::vector<std::unique_ptr<char[]>> owned_;
  std::uint64_t hashed_inline_ = 0;
  Sha256 hash_;  // the copier's until the thread starts, then the thread's
  std::mutex mutex_;
  std::condition_variable freed_;   // a buffer came back (the copier waits)
  std::condition_variable queued_;  // a buffer was handed over (the hasher waits)
  bool copier_waiting_ = false;
  bool hasher_waiting_ = false;
  std::vector<char*> free_;
  std::deque<std::pair<char*, std::size_t>> queue_;
  bool stopping_ = false;
  bool started_ = false;  // the copier's: a thread was tried
  std::thread thread_;
};

}  // namespace platform::digest
