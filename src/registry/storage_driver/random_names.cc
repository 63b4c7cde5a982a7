/*
 * Makes random names that hold only letters, digits, - and _, so they fit in a path. Bytes come
 * from the kernel; if that fails, a generator shared by all callers and seeded with the time picks
 * letters instead. Both ways end in the same base64 step.
 */
#include "registry/storage_driver/random_names.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

namespace storage_driver {

std::string Base64UrlNoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two give three, without padding; 12 bytes leave none
  // and give 16 characters.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string MakeRandomStringWithLength(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
  // it has.
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return Base64UrlNoPad(bytes);
  // Fallback: characters from a fixed alphabet (UTF-8, some of two bytes).
  static const std::vector<std::string> kLetters = [] {
    std::vector<std::string> letters;
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZÅÄÖabcdefghijklmnopqrstuvwxyzåä0123456789";
    for (std::size_t i = 0; i < text.size();) {
      // The accented letters take two bytes in UTF-8, both with the high bit set, so each is kept
      // whole.
      std::size_t len = (static_cast<unsigned char>(text[i]) & 0x80) ? 2 : 1;
      letters.push_back(text.substr(i, len));
      i += len;
    }
    return letters;
  }();
  static std::mutex generator_lock;
  static std::mt19937_64 generator(static_cast<std::uint64_t>(std::time(nullptr)));
  std::string text;
  {
    // Each pick changes the shared generator, so threads take turns.
    std::lock_guard lock(generator_lock);
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (std::size_t i = 0; i < n; ++i) text += kLetters[pick(generator)];
  }
  return Base64UrlNoPad(text);
}

}  // namespace storage_driver
