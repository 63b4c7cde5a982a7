#include "platform/http/http1_session.h"

#include <glog/logging.h>

#include <exception>
#include <string>
#include <string_view>

#include "platform/http/http1_response.h"

namespace platform::http::internal {

Http1Session::Http1Session(Http1Io& io, const Handler& handler, const ServerOptions& options,
                           ConnectionInfo info, const std::atomic<bool>* stopping)
    : io_(io),
      handler_(handler),
      options_(options),
      info_(std::move(info)),
      stopping_(stopping),
      requests_(io, options, info_.remote_addr) {}

Next Http1Session::ServeReady(Seat seat) {
  // The reactor hands the rest of a reply here too (its file may have to
  // be read from the disk).
  if (transfer_.Active()) return ContinueTransfer();
  for (;;) {
    if (requests_.ErrorStatus() != 0) {
      WriteErrorAndClose(requests_.ErrorStatus());
      return Next::kClose;
    }
    bool reusable = ServeParsed(seat);
    if (transfer_.Active()) {
      reusable_after_transfer_ = reusable;
      return Next::kSend;
    }
    if (!reusable) return Next::kClose;
    requests_.EndRequest();
    Next next = requests_.ParseBuffered();
    if (next == Next::kClose) return next;
    if (next == Next::kWait) {
      requests_.ReleaseBuffer();  // an idle connection keeps no read buffer
      return next;
    }
  }
}

Next Http1Session::ContinueTransfer() {
  IoStatus status = io_.Step(transfer_, FileTransfer::kReactorStep);
  if (status == IoStatus::kWantWrite || status == IoStatus::kWantRead) {
    transfer_wants_read_ = status == IoStatus::kWantRead;
    return Next::kSend;
  }
  transfer_.Reset();
  if (status != IoStatus::kOk) {
    EndBroken();
    return Next::kClose;
  }
  if (!reusable_after_transfer_ || StopRequested()) return Next::kClose;
  requests_.EndRequest();
  Next next = requests_.Poll();
  if (next == Next::kWait && !requests_.Buffered()) requests_.ReleaseBuffer();
  return next;
}

void Http1Session::EndBroken() {
  // Lingering keeps a complete reply from a reset; a broken one (a client
  // that stalled past the limit) has nothing left to deliver: the socket
  // goes at once, with what it still queues.
  linger_ = false;
  broken_ = true;
}

void Http1Session::RefuseBusy() {
  linger_ = true;
  if (options_.stats) options_.stats->refused_busy.fetch_add(1, std::memory_order_relaxed);
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
      "503 Service Unavailable\n";
  io_.TrySend(kBusy);
}

void Http1Session::WriteErrorAndClose(int status) {
  linger_ = true;
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  iovec piece{reply.data(), reply.size()};
  io_.WriteAll(&piece, 1, false);
}

bool Http1Session::ServeParsed(Seat seat) {
  Request request;
  if (int refusal = requests_.Describe(request); refusal != 0) {
    WriteErrorAndClose(refusal);
    return false;
  }
  request.remote_addr = info_.remote_addr;
  request.tls = info_.tls;
  request.peer_certificates = info_.peer_certificates;
  bool http11 = requests_.Http11();
  bool expects_continue = http11 && requests_.BodyExpected() &&
                          EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
  Http1Response reply(io_, transfer_, options_.stall_timeout,
                      seat == Seat::kReactor ? std::chrono::milliseconds(0) : kKeepUpWait,
                      request.method == "HEAD", http11, requests_.KeepAlive());
  Http1Body body(requests_, io_, reply, expects_continue);
  request.body = &body;

  try {
    InProgress counted(options_.stats.get());
    handler_(reply, request);
  } catch (const std::exception& e) {
    LOG(ERROR) << "handler for " << request.method << " " << request.target
               << " failed: " << e.what();
    if (!reply.HeaderWritten()) PlainError(reply, "Internal Server Error", 500);
    reply.Finish(true);
    transfer_.Reset();  // the reply is cut short
    linger_ = !body.Done();
    return false;
  }

  if (body.Done()) {
    bool reusable = reply.Finish(StopRequested());
    if (!reusable && reply.Failed()) EndBroken();
    return reusable;
  }
  // The handler answered without reading the whole body (a refusal such
  // as 507 before a push). The reply goes out first: the client may be
  // waiting for it (Expect: 100-continue, or it sent only part of the
  // body) rather than sending the rest. Then a small rest is read away to
  // keep the connection; a large one, or a client never invited to send
  // it, ends the connection. Never read the next request from the middle
  // of this one's body.
  bool drain = !body.ContinueWithheld() && !body.Failed() && !StopRequested();
  if (drain && request.content_length) {
    std::int64_t rest =
        *request.content_length - static_cast<std::int64_t>(requests_.BodyReceived());
    drain = rest <= static_cast<std::int64_t>(options_.max_drain_size);
  }
  bool reusable = reply.Finish(!drain) && drain && body.Drain(options_.max_drain_size);
  if (!reusable) {
    linger_ = true;
    if (reply.Failed()) EndBroken();
  }
  return reusable;
}

}  // namespace platform::http::internal
