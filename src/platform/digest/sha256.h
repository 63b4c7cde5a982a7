// SHA-256 of a byte stream, and the forms its value takes: 64 lowercase hex
// digits in the store, "sha-256=:BASE64:" in the Repr-Digest field (RFC 9530).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::digest {

struct Sha256Digest {
  std::array<unsigned char, 32> bytes{};
  bool operator==(const Sha256Digest&) const = default;
  // 64 lowercase hex digits.
  std::string Hex() const;
  // The Repr-Digest field value: "sha-256=:" + standard base64 + ":".
  std::string ReprDigest() const;
};

// Exactly 64 hex digits (either case); nothing otherwise.
std::optional<Sha256Digest> ParseHex(std::string_view text);

// What a Repr-Digest field says of SHA-256: absent (no field, or a field
// naming only other algorithms), a digest, or malformed (a sha-256 member
// that is not a 32-byte byte sequence, or a field that is not a dictionary).
struct ReprDigestField {
  enum class State { kAbsent, kDigest, kMalformed };
  State state = State::kAbsent;
  Sha256Digest digest;
};
ReprDigestField ParseReprDigest(std::string_view value);

// Incremental hashing on the calling thread.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void Update(const void* data, std::size_t size);
  // The digest of everything given; the hash starts afresh afterwards.
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `data` in one call.
Sha256Digest Sha256Of(std::string_view data);

}  // namespace platform::digest
