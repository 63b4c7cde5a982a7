#include "platform/http/http1_response.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/http/exchange_basics.h"

namespace platform::http::internal {
void Http1Response::WriteHeader(int status) {
  if (committed_) return;
  if (status >= 100 && status < 200) return;  // interim replies are not offered
  if (status < 100 || status > 999) status = 500;
  committed_ = true;
  status_ = status;
  sent_header_ = header_;
  sent_header_.Del("Transfer-Encoding");
  body_allowed_ = StatusAllowsBody(status_);
  declared_length_ = DeclaredLength(sent_header_);
  if (EqualsIgnoreCase(sent_header_.Get("Connection"), "close")) keep_alive_ = false;
  sent_header_.Del("Connection");
}

bool Http1Response::Write(std::string_view data) {
  if (!committed_) WriteHeader(200);
  if (failed_) return false;
  if (!body_allowed_) return false;
  if (!AcceptBodyBytes(static_cast<std::int64_t>(data.size()))) return false;
  if (head_) return true;
  if (pending_.size() + data.size() <= kSmallReplySize) {
    pending_.append(data);
    return true;
  }
  return Emit(data, false, false);
}

bool Http1Response::Flush() {
  if (!committed_) WriteHeader(200);
  if (failed_) return false;
  return Emit({}, false, false);
}

bool Http1Response::ClientGone() {
  if (!failed_ && io_.PeerClosed()) failed_ = true;
  return failed_;
}

bool Http1Response::SendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (!committed_) WriteHeader(200);
  if (failed_ || !body_allowed_ || length < 0) return false;
  if (!AcceptBodyBytes(length)) return false;
  if (head_ || length == 0) return true;
  if (!chunked_ && pending_.size() + static_cast<std::size_t>(length) <= kSmallReplySize) {
    // A small piece is copied behind the held-back bytes: header and body
    // then leave in one send, without corking the socket around a sendfile.
    return ReadInto(pending_, fd, offset, length);
  }
  // Header and held-back bytes first, announcing more to come.
  if (!Emit({}, false, true)) return false;
  bool ok = true;
  if (chunked_) {
    char line[32];
    int n = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(length));
    ok = WriteRaw(std::string_view(line, static_cast<std::size_t>(n)), true);
  }
  if (ok) {
    // Sent here while the client keeps up, so fast downloads read the disk
    // and encrypt on workers, in parallel. What a slow reader leaves goes
    // out from the reactor after the handler returned, unless the reply
    // continues first.
    if (transfer_.Start(fd, offset, length, !io_.ZeroCopyFiles())) {
      if (chunked_) transfer_.AppendTail("\r\n");
      IoStatus status = io_.Pursue(transfer_, keep_up_);
      ok = status == IoStatus::kOk || status == IoStatus::kWantWrite ||
           status == IoStatus::kWantRead;
      if (!ok) transfer_.Reset();
    } else {
      // No descriptor to keep (the budget is spent, or no duplicate could
      // be made): sent here, waiting as it needs.
      ok = io_.SendFile(fd, offset, length);
      if (ok && chunked_) ok = WriteRaw("\r\n", false);
    }
  }
  if (!ok) failed_ = true;
  return ok;
}

bool Http1Response::ReadInto(std::string& out, int fd, std::int64_t offset, std::int64_t length) {
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(length)) {
    ssize_t n = ::pread(fd, out.data() + start + done, static_cast<std::size_t>(length) - done,
                        offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed under the reply: what was announced
      // cannot be sent.
      out.resize(start);
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Http1Response::Abort() {
  committed_ = true;
  failed_ = true;
  transfer_.Reset();
  return true;
}

bool Http1Response::Finish(bool close_after) {
  if (close_after) keep_alive_ = false;
  if (!committed_) WriteHeader(200);
  if (failed_) return false;
  if (!header_sent_ && !declared_length_ && body_allowed_ && (!head_ || written_ > 0)) {
    // The whole reply is known: send it with its length.
    known_length_ = written_;
  }
  finishing_ = true;
  if (!Emit({}, chunked_ || !header_sent_, false)) return false;
  if (declared_length_ && body_allowed_ && !head_ && written_ != *declared_length_) {
    // Fewer bytes than announced: the client cannot find the next reply.
    return false;
  }
  if (!chunked_ && !declared_length_ && !known_length_ && body_allowed_ && !head_) {
    return false;  // body delimited by closing the connection
  }
  return keep_alive_;
}

bool Http1Response::AcceptBodyBytes(std::int64_t size) {
  if (declared_length_ && written_ + size > *declared_length_) return false;
  written_ += size;
  return true;
}

bool Http1Response::Emit(std::string_view extra, bool last, bool more) {
  std::string head;
  if (!header_sent_) head = FormatHeader();
  std::size_t body_size = pending_.size() + extra.size();
  char size_line[32];
  iovec pieces[6];
  std::size_t count = 0;
  auto add = [&](const char* data, std::size_t size) {
    if (size > 0) pieces[count++] = iovec{const_cast<char*>(data), size};
  };
  add(head.data(), head.size());
  if (chunked_ && body_size > 0) {
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body_size);
    add(size_line, static_cast<std::size_t>(n));
  }
  add(pending_.data(), pending_.size());
  add(extra.data(), extra.size());
  if (chunked_ && body_size > 0) add("\r\n", 2);
  if (chunked_ && last) add("0\r\n\r\n", 5);
  header_sent_ = true;
  if (count == 0) return true;
  bool ok = Send(pieces, count, more);
  pending_.clear();
  if (!ok) failed_ = true;
  return ok;
}

bool Http1Response::Send(const iovec* pieces, std::size_t count, bool more) {
  if (transfer_.Active()) {
    if (finishing_) {
      for (std::size_t i = 0; i < count; ++i) {
        transfer_.AppendTail({static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len});
      }
      return true;
    }
    if (!io_.Complete(transfer_, stall_)) return false;
  }
  return io_.WriteAll(pieces, count, more);
}

bool Http1Response::WriteRaw(std::string_view data, bool more) {
  iovec piece{const_cast<char*>(data.data()), data.size()};
  return Send(&piece, 1, more);
}

std::string Http1Response::FormatHeader() {
  std::string out;
  out.reserve(256);
  out.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status_));
  out.push_back(' ');
  out.append(StatusText(status_));
  out.append("\r\n");
  for (const auto& [name, value] : sent_header_.All()) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!sent_header_.Has("Date")) out.append("Date: ").append(HttpDateNow()).append("\r\n");
  if (body_allowed_ && !declared_length_) {
    if (known_length_) {
      out.append("Content-Length: ").append(std::to_string(*known_length_)).append("\r\n");
    } else if (!head_ && http11_) {
      out.append("Transfer-Encoding: chunked\r\n");
      chunked_ = true;
    } else if (!head_) {
      keep_alive_ = false;  // HTTP/1.0 without a length: the close ends the body
    }
  }
  if (!keep_alive_) {
    out.append("Connection: close\r\n");
  } else if (!http11_) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace platform::http::internal
