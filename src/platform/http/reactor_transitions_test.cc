// The connection's steps as the reactor looks them up, case by case, at
// the moments where a wrong step loses a request or a descriptor: a stop
// while a connection waits (idle, its first request, a request begun),
// replies after a stop, a reply whose client stalls, a resident
// connection's own limits, and cutting.
#include "platform/http/reactor_transitions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace platform::http::internal {
namespace {

using enum ConnState;
using enum ConnEvent;

struct Case {
  const char* name;
  ConnState from;
  ConnEvent event;
  std::uint8_t facts;  // those that hold; every other is false
  ConnState to;
  Action action;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class TransitionTest : public testing::TestWithParam<Case> {};

TEST_P(TransitionTest, Step) {
  const Case& c = GetParam();
  Step step = StepFor(c.from, c.event, [&](Fact fact) { return (c.facts & fact) != 0; });
  EXPECT_TRUE(step.ruled);
  EXPECT_EQ(step.to, c.to);
  EXPECT_EQ(step.action, c.action);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, TransitionTest,
    testing::Values(
        // Idle between requests: nothing is lost by closing it now.
        Case{"Idle", kIdle, kStop, 0, kClosed, Action::kClose},
        // Its first request was sent before the stop: it is still served.
        Case{"First", kNew, kStop, 0, kNew, Action::kShorten},
        Case{"FirstBegun", kNewBegun, kStop, 0, kNewBegun, Action::kShorten},
        // A request begun: its header has kStopHeaderWait to finish.
        Case{"Begun", kBegun, kStop, 0, kBegun, Action::kShorten},
        // A resident connection finishes what runs (OnStop).
        Case{"Resident", kNew, kStop, kResident, kNew, Action::kFinish},
        Case{"ResidentCut", kNew, kStop, kResident | kCutting, kNew, Action::kFinish},
        // A reply in progress and a lingering close go on.
        Case{"Sending", kSending, kStop, 0, kSending, Action::kNothing},
        Case{"Lingering", kLingering, kStop, 0, kLingering, Action::kNothing},
        // After the stop an idle connection that becomes readable closes;
        // one whose request was sent is read.
        Case{"IdleReadable", kIdle, kReady, kStopping, kClosed, Action::kClose},
        Case{"IdleWoken", kIdle, kWoken, kStopping, kClosed, Action::kClose},
        Case{"ResidentReadable", kIdle, kReady, kStopping | kResident, kIdle, Action::kRead},
        Case{"FirstReadable", kNew, kReady, kStopping, kNew, Action::kRead},
        Case{"BegunReadable", kBegun, kReady, kStopping, kBegun, Action::kRead},
        // A request served after the stop is the connection's last...
        Case{"ServedWaits", kBusy, kToWait, kStopping, kClosed, Action::kClose},
        Case{"ServedHasNext", kBusy, kToServe, kStopping, kClosed, Action::kClose},
        Case{"SentHasNext", kSending, kToServe, kStopping, kClosed, Action::kClose},
        // ...but one read before it and handed back unserved is served.
        Case{"Unserved", kBusy, kUnserved, kStopping, kBusy, Action::kDispatch},
        // A new connection is read at once, its header limit short.
        Case{"Added", kNew, kAdded, kStopping, kNew, Action::kAdmit},
        // A request read from one waiting for its first is served.
        Case{"FirstServed", kNew, kToServe, kStopping, kBusy, Action::kDispatch}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Limits, TransitionTest,
    testing::Values(
        // A reply whose client took nothing for the stall limit is reset,
        // freeing what the kernel holds of it.
        Case{"SendStalled", kSending, kDeadline, 0, kClosed, Action::kReset},
        Case{"HeaderLate", kBegun, kDeadline, 0, kClosed, Action::kClose},
        Case{"IdleTooLong", kIdle, kDeadline, 0, kClosed, Action::kClose},
        Case{"LingeredEnough", kLingering, kDeadline, 0, kClosed, Action::kClose},
        // A resident connection decides what its own limits mean.
        Case{"ResidentDeadline", kNew, kDeadline, kResident, kNew, Action::kRead},
        // Each piece sent renews the stall limit.
        Case{"PieceSent", kSending, kToSend, 0, kSending, Action::kWaitSend},
        Case{"ServedSends", kBusy, kToSend, 0, kSending, Action::kWaitSend},
        // The first bytes of a request start its header limit; its own
        // limit (TLS handshake, HTTP/2) comes first.
        Case{"FirstBytes", kIdle, kToWait, kBegunNow, kBegun, Action::kWaitHeader},
        Case{"FirstBytesOfFirst", kNew, kToWait, kBegunNow, kNewBegun, Action::kWaitHeader},
        Case{"MoreBytes", kBegun, kToWait, kBegunNow, kBegun, Action::kWaitKept},
        Case{"OwnLimit", kIdle, kToWait, kOwnLimit | kBegunNow, kIdle, Action::kWaitOwn},
        // After a reply: the idle limit, or the header limit when the next
        // request has begun.
        Case{"Rests", kBusy, kToWait, 0, kIdle, Action::kRest},
        Case{"RestsBegun", kSending, kToWait, kBegunNow, kBegun, Action::kRest},
        Case{"WaitedForWorker", kBusy, kWaitedTooLong, 0, kLingering, Action::kRefuse}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Cutting, TransitionTest,
    testing::Values(Case{"Waiting", kBegun, kStop, kCutting, kClosed, Action::kClose},
                    Case{"Sending", kSending, kStop, kCutting, kClosed, Action::kClose},
                    Case{"Backlog", kBusy, kCut, 0, kClosed, Action::kClose},
                    // A reply handed back: not continued, and no lingering either.
                    Case{"ServedSends", kBusy, kToSend, kCutting, kClosed, Action::kClose},
                    Case{"ServedCloses", kBusy, kToClose, kLingers | kCutting, kClosed,
                         Action::kClose},
                    Case{"ServedLingers", kBusy, kToClose, kLingers, kLingering, Action::kLinger},
                    Case{"Released", kNew, kReleased, kLingers | kCutting, kClosed, Action::kClose},
                    Case{"RefusedLingers", kNew, kReleased, kLingers, kLingering, Action::kLinger},
                    // A held connection's release frees it, lingering or not.
                    Case{"HeldReleased", kHeld, kReleased, kLingers, kClosed, Action::kClose},
                    // A resident one whose socket cannot be waited on is cut and held
                    // for its release; any other closes.
                    Case{"ArmFailedResident", kNew, kArmFailed, kResident, kHeld, Action::kCutOff},
                    Case{"ArmFailed", kLingering, kArmFailed, 0, kClosed, Action::kClose}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Busy, TransitionTest,
                         testing::Values(
                             // Input while a request is served waits for the connection to wait.
                             Case{"Readable", kBusy, kReady, 0, kBusy, Action::kPark},
                             Case{"Woken", kBusy, kWoken, 0, kBusy, Action::kNothing},
                             // A reply's next piece: from the page cache on the loop, otherwise
                             // on the seat or a worker, on the loop when neither is free.
                             Case{"Cached", kSending, kReady, 0, kSending, Action::kSendHere},
                             Case{"ReadsDisk", kSending, kReady, kReadsDisk, kBusy,
                                  Action::kSendAside},
                             Case{"NoWorker", kBusy, kNoWorker, 0, kSending, Action::kSendHere},
                             Case{"Holds", kNew, kToHold, 0, kHeld, Action::kAwaitRelease},
                             Case{"HeldWoken", kHeld, kWoken, 0, kHeld, Action::kNothing}),
                         [](const auto& info) { return info.param.name; });

// Facts are read lazily: a step that needs none reads none, so the loop
// asks a connection nothing it does not use.
TEST(TransitionLookup, AsksOnlyWhatTheRulesTriedName) {
  int asked = 0;
  auto counting = [&](Fact) {
    ++asked;
    return false;
  };
  EXPECT_EQ(StepFor(kBusy, kReady, counting).action, Action::kPark);
  EXPECT_EQ(StepFor(kNew, kToServe, counting).action, Action::kDispatch);
  EXPECT_EQ(asked, 0);
  // Not stopping: whether it is resident is never asked.
  EXPECT_EQ(StepFor(kIdle, kReady, counting).action, Action::kRead);
  EXPECT_EQ(asked, 1);
}

// An answer no rule expects (a connection out of turn) closes it, and says so.
TEST(TransitionLookup, AnAnswerOutOfTurnCloses) {
  Step step = StepFor(kHeld, kToServe, [](Fact) { return false; });
  EXPECT_FALSE(step.ruled);
  EXPECT_EQ(step.to, kClosed);
  EXPECT_EQ(step.action, Action::kClose);
}

}  // namespace
}  // namespace platform::http::internal
