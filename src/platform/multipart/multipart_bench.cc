// Reader throughput on one 1 GiB part whose bytes are generated piece by
// piece (random bytes, so line ends and dashes show up as in disk images).
// The baseline reads the same generator without the reader.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/multipart/multipart.h"

namespace {

using platform::multipart::Part;
using platform::multipart::Reader;

constexpr std::uint64_t kPartBytes = 1ull << 30;

// Read passes through three phases: the head until it is used up, then kPartBytes of content, then
// the tail. One read never mixes two phases, and once the tail is empty Take returns 0, which
// marks the end of the body.
class GeneratedBody : public platform::http::BodyReader {
 public:
  explicit GeneratedBody(const std::string& block) : block_(block) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    if (!head_.empty()) return Take(head_, buffer, size);
    if (remaining_ == 0) return Take(tail_, buffer, size);
    // A read also stops at the end of the block, so the copy cannot run past it. With a 1 MiB
    // block the part takes 1024 rounds through it.
    std::size_t n = std::min<std::uint64_t>({size, remaining_, block_.size() - offset_});
    std::memcpy(buffer, block_.data() + offset_, n);
    offset_ = (offset_ + n) % block_.size();
    remaining_ -= n;
    return n;
  }

 private:
  static std::size_t Take(std::string& text, char* buffer, std::size_t size) {
    std::size_t n = std::min(size, text.size());
    text.copy(buffer, n);
    text.erase(0, n);
    return n;
  }
  // Held by reference, so the block must outlive the body.
  const std::string& block_;
  std::size_t offset_ = 0;
  std::uint64_t remaining_ = kPartBytes;
  std::string head_ =
      "--------------------------d74496d66958873e\r\nContent-Disposition: form-data; "
      "name=\"image_files\"; filename=\"disk.img\"\r\n\r\n";
  std::string tail_ = "\r\n--------------------------d74496d66958873e--\r\n";
};

std::string RandomBlock() {
  std::string block(1 << 20, '\0');
  std::mt19937_64 random(7);
  // The block size is a multiple of 8, so the last 8-byte copy ends exactly at the end of the
  // block.
  for (std::size_t i = 0; i < block.size(); i += 8) {
    std::uint64_t word = random();
    std::memcpy(block.data() + i, &word, 8);
  }
  return block;
}

void BM_ReaderThroughput(benchmark::State& state) {
  const std::string block = RandomBlock();
  std::vector<char> buffer(state.range(0));
  for (auto _ : state) {
    // A body can be read only once, so each iteration needs a new one; the costly random block is
    // shared by all iterations.
    GeneratedBody body(block);
    // The boundary is passed without the two dashes that start each delimiter line in head_ and
    // tail_.
    Reader reader(body, "------------------------d74496d66958873e");
    Part part;
    std::error_code error;
    if (!reader.NextPart(part, error)) state.SkipWithError("no part");
    std::uint64_t total = 0;
    while (std::size_t n = reader.Read(buffer.data(), buffer.size(), error)) total += n;
    if (error || total != kPartBytes) state.SkipWithError("short part");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartBytes));
}
BENCHMARK(BM_ReaderThroughput)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_GeneratorOnly(benchmark::State& state) {
  const std::string block = RandomBlock();
  std::vector<char> buffer(state.range(0));
  for (auto _ : state) {
    GeneratedBody body(block);
    std::error_code error;
    while (body.Read(buffer.data(), buffer.size(), error) != 0) {
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  // Counts the content bytes only, as BM_ReaderThroughput does, so the two rates can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPartBytes));
}
BENCHMARK(BM_GeneratorOnly)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
