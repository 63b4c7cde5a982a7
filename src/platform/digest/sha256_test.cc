#include "platform/digest/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/digest/sha256_pipe.h"

namespace platform::digest {
namespace {

// sha256sum of the empty input and of "abc".
constexpr char kEmptyHex[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownValuesInEveryForm) {
  EXPECT_EQ(Sha256Of("").Hex(), kEmptyHex);
  EXPECT_EQ(Sha256Of("abc").Hex(), kAbcHex);
  EXPECT_EQ(Sha256Of("abc").ReprDigest(), "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:");
  EXPECT_EQ(ParseHex(kAbcHex), Sha256Of("abc"));
  EXPECT_EQ(ParseHex(std::string(kAbcHex).substr(1)), std::nullopt);
  EXPECT_EQ(ParseHex(std::string(63, 'a') + "g"), std::nullopt);
}

TEST(Sha256, ReprDigestFieldValues) {
  using State = ReprDigestField::State;
  const std::string abc = Sha256Of("abc").ReprDigest();
  struct Case {
    std::string value;
    State state;
  };
  const Case cases[] = {
      {"", State::kAbsent},
      {"sha-512=:AAAA:", State::kAbsent},
      {abc, State::kDigest},
      {"sha-512=:AAAA:, " + abc, State::kDigest},
      {" " + abc + " ;x=1", State::kDigest},
      {"sha-256=:YWJj:", State::kMalformed},  // three bytes
      {"sha-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", State::kMalformed},
      {"sha-256", State::kMalformed},
      {"=:AAAA:", State::kMalformed},
      {abc + "," + abc, State::kMalformed},
  };
  for (const auto& c : cases) {
    ReprDigestField field = ParseReprDigest(c.value);
    EXPECT_EQ(field.state, c.state) << c.value;
    if (c.state == State::kDigest) EXPECT_EQ(field.digest, Sha256Of("abc")) << c.value;
  }
}

// Streams of every shape through pipes of every shape give the one-call
// digest: inline only, thread from the start, a single buffer, empty parts.
TEST(Sha256Pipe, SameDigestWhateverTheBuffersAndThreads) {
  std::mt19937 random(7);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  struct Case {
    Sha256PipeOptions options;
    std::size_t part;
  };
  const Case cases[] = {
      {{4096, 4, 1u << 30}, 4096},  // never starts the thread
      {{4096, 4, 0}, 4000},         // thread from the first byte
      {{65536, 1, 100000}, 65536},  // one buffer in flight at a time
      {{256 * 1024, 4, 1024 * 1024}, 100000},
  };
  for (const auto& c : cases) {
    Sha256Pipe pipe(c.options);
    for (std::size_t at = 0; at < data.size();) {
      std::size_t n = std::min({c.part, data.size() - at, pipe.buffer_bytes()});
      char* buffer = pipe.Acquire();
      std::copy_n(data.data() + at, n, buffer);
      pipe.Submit(buffer, n);
      pipe.Submit(pipe.Acquire(), 0);
      at += n;
    }
    EXPECT_EQ(pipe.Finish(), Sha256Of(data)) << c.options.buffer_bytes << " " << c.part;
  }
}

// A buffer given back unhashed (the copy's write failed) wakes a copier
// waiting for one, before the hashing thread starts and while it runs.
TEST(Sha256Pipe, ABufferGivenBackUnhashedWakesAWaitingCopier) {
  for (const std::uint64_t inline_bytes : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    SCOPED_TRACE(inline_bytes == 0 ? "hashing thread running" : "no hashing thread");
    auto pipe = std::make_unique<Sha256Pipe>(Sha256PipeOptions{1024, 2, inline_bytes});
    char* part = pipe->Acquire();
    std::fill_n(part, 1024, 'a');
    pipe->Submit(part, 1024);
    char* first = pipe->Acquire();
    char* second = pipe->Acquire();  // both buffers lent out now
    std::atomic<bool> acquired{false};
    char* third = nullptr;
    std::thread copier([&] {
      third = pipe->Acquire();
      acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the copier waits by now
    pipe->Submit(first, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!acquired && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!acquired) {
      ADD_FAILURE() << "the copier was never woken";
      copier.detach();  // still waiting: it and its pipe are left to the exit
      (void)pipe.release();
      continue;
    }
    copier.join();
    pipe->Submit(second, 0);
    pipe->Submit(third, 0);
    EXPECT_EQ(pipe->Finish(), Sha256Of(std::string(1024, 'a')));
  }
}

TEST(Sha256Pipe, DroppedMidStreamEndsItsThread) {
  Sha256Pipe pipe({1024, 2, 0});
  for (int i = 0; i < 10; ++i) pipe.Submit(pipe.Acquire(), 1024);
}

}  // namespace
}  // namespace platform::digest
