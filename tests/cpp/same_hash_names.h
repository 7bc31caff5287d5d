// Names that share one std::hash, as the writer of a file could choose them: libstdc++ hashes a
// string with a public hash and a fixed seed, so a hash table keyed by a file's names would put all
// of them in one chain, walked by every insert and lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing {

// The characters libyaml takes in the name of an anchor.
inline constexpr std::string_view kAnchorCharacters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";

// Printable ASCII but "/" and "\": what the name of a file in an archive (where a last "/" or "\"
// marks a folder) or a task id may hold anywhere. With this many characters, a name that shares
// the hash turns up in one try of some 3,300, not 65,536 as with 64 characters.
inline constexpr std::string_view kPrintableCharacters =
    " !\"#$%&'()*+,-.0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
static_assert(kPrintableCharacters.size() == 0x7f - 0x20 - 2);

namespace same_hash {

// libstdc++'s std::hash of a string on a 64-bit target: _Hash_bytes, a murmur hash, with the seed
// that std::hash hands it.
inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995;
inline constexpr uint64_t kSeed = 0xc70f6907;

// The inverse of an odd number modulo 2^64, by Newton's steps (each doubles the bits that are right).
constexpr uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int step = 0; step < 6; ++step) x *= 2 - odd * x;
  return x;
}
inline constexpr uint64_t kInverse = inverse(kMul);
static_assert(kMul * kInverse == 1);

// Its own inverse: the bits it moves down are the top 17, which it leaves as they are.
constexpr uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }
// What an 8-byte block mixes into the hash's state, and that mixing run backwards.
constexpr uint64_t mixed(uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr uint64_t unmixed(uint64_t data) { return shift_mix(data * kInverse) * kInverse; }
static_assert(unmixed(mixed(0x0123456789abcdef)) == 0x0123456789abcdef);

inline uint64_t load(const char* p) {
  uint64_t block;
  std::memcpy(&block, p, sizeof block);
  return block;
}

// The hash as libstdc++ computes it: blocks of 8 bytes, then the bytes left over, then a final mix.
inline uint64_t hash(std::string_view s) {
  uint64_t state = kSeed ^ (s.size() * kMul);
  size_t at = 0;
  for (; at + 8 <= s.size(); at += 8) state = (state ^ mixed(load(s.data() + at))) * kMul;
  if (at < s.size()) {
    uint64_t tail = 0;
    for (size_t i = s.size(); i-- > at;) tail = tail << 8 | static_cast<unsigned char>(s[i]);
    state = (state ^ tail) * kMul;
  }
  return shift_mix(shift_mix(state) * kMul);
}

// splitmix64: well-mixed numbers in a sequence fixed by the seed, so that a run can be repeated.
struct Draws {
  uint64_t state;
  uint64_t next() {
    uint64_t z = state += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::string text(size_t size, std::string_view alphabet) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out += alphabet[next() % alphabet.size()];
    return out;
  }
};

}  // namespace same_hash

// Whether std::hash<std::string_view> is the hash above, as with libstdc++ on a 64-bit target: only
// then do the names of names_sharing_one_hash share one.
inline bool std_hash_is_libstdcxx() {
  if (sizeof(size_t) != sizeof(uint64_t)) return false;
  for (std::string_view s : {"", "a", "seven b", "0123456789abcdef", "twenty-one bytes long"}) {
    if (std::hash<std::string_view>{}(s) != same_hash::hash(s)) return false;
  }
  return true;
}

// `count` distinct names of 16 bytes from `alphabet` that share one std::hash (where
// std_hash_is_libstdcxx()). The hash takes them as two blocks of 8 bytes: the first is drawn at
// random, and the second is the one that takes the state from there to one fixed state, found by
// running its mixing backwards. It is kept when its bytes are all in `alphabet`: one try in 65,536
// for 64 characters, a few nanoseconds each.
inline std::vector<std::string> names_sharing_one_hash(size_t count, std::string_view alphabet, uint64_t seed = 1) {
  using namespace same_hash;
  bool allowed[256] = {};
  unsigned used_bits = 0;
  for (char c : alphabet) {
    allowed[static_cast<unsigned char>(c)] = true;
    used_bits |= static_cast<unsigned char>(c);
  }
  // Bits that no character has, in each byte: most tries fail on one of them at once.
  const uint64_t unused = uint64_t{~used_bits & 0xffu} * 0x0101010101010101;
  const uint64_t start = kSeed ^ (16 * kMul);
  const uint64_t target = 0x5eed5eed5eed5eed;  // the state after both blocks: any fixed one does
  Draws draws{seed};
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (names.size() < count) {
    // One draw for as many tries as the alphabet has characters: its first byte runs over them.
    uint64_t first = load(draws.text(8, alphabet).data());
    for (char c : alphabet) {
      std::memcpy(&first, &c, 1);
      const uint64_t second = unmixed((target * kInverse) ^ ((start ^ mixed(first)) * kMul));
      if (second & unused) continue;
      bool fits = true;
      for (int i = 0; i < 8; ++i) fits = fits && allowed[(second >> (8 * i)) & 0xff];
      if (!fits) continue;
      std::string name(16, '\0');
      std::memcpy(name.data(), &first, 8);
      std::memcpy(name.data() + 8, &second, 8);
      if (seen.insert(name).second) names.push_back(name);
      if (names.size() == count) break;
    }
  }
  return names;
}

// `count` distinct random names of 16 bytes from `alphabet`: as many others to hold those against.
inline std::vector<std::string> random_names(size_t count, std::string_view alphabet, uint64_t seed = 2) {
  same_hash::Draws draws{seed};
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (names.size() < count) {
    std::string name = draws.text(16, alphabet);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// Items of a block sequence at indent 2: a scalar anchored by each name, then a flow sequence of
// `aliases` aliases to them in turn, then again a scalar anchored by each name (the later anchor of
// a name is the one aliases after it name) and as many aliases. Each anchor and alias is a lookup
// of its name in the reader's table of anchors.
inline std::string anchors_and_aliases(const std::vector<std::string>& names, size_t aliases) {
  std::string out;
  auto aliased = [&] {
    out += "  - [";
    for (size_t i = 0; i < aliases; ++i) out += (i ? ", *" : "*") + names[i % names.size()];
    out += "]\n";
  };
  for (const auto& name : names) out += "  - &" + name + " first\n";
  aliased();
  for (const auto& name : names) out += "  - &" + name + " again\n";
  aliased();
  return out;
}

}  // namespace morvane::testing
