#include "signon/des.h"

#include <array>
#include <utility>

#include "platform/platform.h"

namespace zw {
namespace {

// The tables below use the standard's numbering: entries are 1-based bit
// positions, bit 1 being the most significant bit of the input.

constexpr std::array<std::uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::array<std::uint8_t, 64> kFinalPermutation = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr std::array<std::uint8_t, 48> kExpansion = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::array<std::uint8_t, 32> kPermutationP = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Permuted choice 1: 56 of the key's 64 bits; the parity bits 8, 16, ...,
// 64 are not among them.
constexpr std::array<std::uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::array<std::uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::array<std::uint8_t, 16> kLeftShifts = {1, 1, 2, 2, 2, 2, 2, 2,
                                                      1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8, each 4 rows of 16 columns.
constexpr std::uint8_t kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

constexpr std::uint32_t kHalfKeyMask = (1u << 28) - 1;

// Picks the bits named by `table` out of the low `inputBits` bits of
// `input`; the first entry becomes the most significant bit of the result.
template <std::size_t N>
constexpr std::uint64_t permute(std::uint64_t input, int inputBits,
                                const std::array<std::uint8_t, N>& table) {
  std::uint64_t output = 0;
  for (std::uint8_t position : table) {
    output = (output << 1) | ((input >> (inputBits - position)) & 1);
  }
  return output;
}

// A bit permutation done by table lookup, one lookup per 4-bit group of the
// input: entry [g][v] is the output of the permutation for an input whose
// group g (counted from the most significant) holds v and all else is zero.
// A permutation is linear over XOR, so the output for a whole input is the
// OR of its groups' entries.  Built at compile time from the standard's
// table, so the bit-by-bit definition above stays the one source.
template <int InputBits>
struct NibbleTable {
  static constexpr int kGroups = InputBits / 4;
  std::uint64_t entry[kGroups][16];

  template <std::size_t N>
  constexpr explicit NibbleTable(const std::array<std::uint8_t, N>& table) : entry{} {
    for (int g = 0; g < kGroups; ++g)
      for (std::uint64_t v = 0; v < 16; ++v)
        entry[g][v] = permute(v << (InputBits - 4 * (g + 1)), InputBits, table);
  }
  std::uint64_t operator()(std::uint64_t input) const {
    return lookUp(input, std::make_index_sequence<kGroups>());
  }

 private:
  // Every group's lookup written out: the loop's own overhead was as large
  // as the lookups.
  template <std::size_t... G>
  std::uint64_t lookUp(std::uint64_t input, std::index_sequence<G...>) const {
    return (entry[G][(input >> (InputBits - 4 * (G + 1))) & 0xF] | ...);
  }
};

constexpr NibbleTable<64> kInitialTable(kInitialPermutation);
constexpr NibbleTable<64> kFinalTable(kFinalPermutation);
constexpr NibbleTable<64> kChoice1Table(kPermutedChoice1);
constexpr NibbleTable<56> kChoice2Table(kPermutedChoice2);
constexpr NibbleTable<32> kExpansionTable(kExpansion);

// The S-boxes with the permutation P applied to their output: entry [b][g]
// is P of S-box b's 4 bits for the 6-bit group g, in their place among the
// 32 bits.  f(R, K) is then the OR of eight lookups.
struct SpTable {
  std::uint32_t entry[8][64];
  constexpr SpTable() : entry{} {
    for (int box = 0; box < 8; ++box)
      for (unsigned group = 0; group < 64; ++group) {
        const unsigned row = ((group >> 4) & 0x2) | (group & 0x1);
        const unsigned column = (group >> 1) & 0xF;
        const std::uint64_t placed = static_cast<std::uint64_t>(kSBoxes[box][row][column])
                                     << (28 - 4 * box);
        entry[box][group] = static_cast<std::uint32_t>(permute(placed, 32, kPermutationP));
      }
  }
};
constexpr SpTable kSpTable;

std::uint64_t loadBigEndian(const std::uint8_t bytes[8]) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void storeBigEndian(std::uint64_t value, std::uint8_t bytes[8]) {
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint32_t rotateHalfKey(std::uint32_t half, int count) {
  return ((half << count) | (half >> (28 - count))) & kHalfKeyMask;
}

// Fills in the sixteen 48-bit subkeys K1 ... K16 of schedule.key.
void makeKeySchedule(DesKeySchedule& schedule) {
  const std::uint64_t selected = kChoice1Table(schedule.key);
  schedule.c = static_cast<std::uint32_t>(selected >> 28) & kHalfKeyMask;
  schedule.d = static_cast<std::uint32_t>(selected) & kHalfKeyMask;
  for (int round = 0; round < 16; ++round) {
    schedule.c = rotateHalfKey(schedule.c, kLeftShifts[round]);
    schedule.d = rotateHalfKey(schedule.d, kLeftShifts[round]);
    const std::uint64_t cd = (static_cast<std::uint64_t>(schedule.c) << 28) | schedule.d;
    schedule.subkeys[round] = kChoice2Table(cd);
  }
}

// The cipher function f(R, K).
template <std::size_t... Box>
std::uint32_t substitute(std::uint64_t mixed, std::index_sequence<Box...>) {
  return (kSpTable.entry[Box][(mixed >> (42 - 6 * Box)) & 0x3F] | ...);
}

std::uint32_t cipherFunction(std::uint32_t right, std::uint64_t subkey) {
  return substitute(kExpansionTable(right) ^ subkey, std::make_index_sequence<8>());
}

}  // namespace

void desEncryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]) {
  DesKeySchedule schedule;
  desEncryptBlock(key, in, out, schedule);
}

void desEncryptBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8],
                     DesKeySchedule& schedule) {
  // Read both inputs before anything is written: out may alias either.
  schedule.key = loadBigEndian(key);
  makeKeySchedule(schedule);
  const std::uint64_t permuted = kInitialTable(loadBigEndian(in));

  auto left = static_cast<std::uint32_t>(permuted >> 32);
  auto right = static_cast<std::uint32_t>(permuted);
  for (std::uint64_t subkey : schedule.subkeys) {
    const std::uint32_t next = left ^ cipherFunction(right, subkey);
    left = right;
    right = next;
  }
  // The key material is not left behind in memory the caller reuses.
  plat::secureZero(&schedule, sizeof schedule);
  // The output of the last round is taken as R16 followed by L16.
  const std::uint64_t preOutput = (static_cast<std::uint64_t>(right) << 32) | left;
  storeBigEndian(kFinalTable(preOutput), out);
}

}  // namespace zw
