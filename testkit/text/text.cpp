#include "testkit/text/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "testkit/text/internal/occurs.hpp"
#include "testkit/text/internal/prefault.hpp"

// Defining TESTKIT_TEXT_NO_SSE2 selects the portable code on x86-64 as well,
// so that it can be tested there.
#if defined(__SSE2__) && !defined(TESTKIT_TEXT_NO_SSE2)
#define TESTKIT_TEXT_SSE2 1
#include <emmintrin.h>
#endif

namespace testkit {
namespace {

// Validation runs a shift-based DFA: each table entry packs the next state of
// every state as a 6-bit shift amount, so a step is one load, whose address
// does not depend on the state, and one shift, the only loop-carried work.
// The states mirror the rows of the Unicode Standard's table of well-formed
// UTF-8 byte sequences; kReject absorbs every byte, so a single check after a
// block tells whether anything in it went wrong.
enum State : unsigned {
  kAccept = 0,
  kReject = 6,
  kNeed1 = 12,
  kNeed2 = 18,
  kNeed3 = 24,
  kAfterE0 = 30,
  kAfterED = 36,
  kAfterF0 = 42,
  kAfterF4 = 48,
};

constexpr std::array<std::uint64_t, 256> kTransitions = [] {
  std::array<std::uint64_t, 256> table{};
  constexpr unsigned kStates[] = {kAccept,  kReject,  kNeed1,   kNeed2,  kNeed3,
                                  kAfterE0, kAfterED, kAfterF0, kAfterF4};
  for (auto& entry : table) {
    for (unsigned state : kStates) entry |= std::uint64_t{kReject} << state;
  }
  auto on = [&table](unsigned from, unsigned lo, unsigned hi, unsigned to) {
    for (unsigned byte = lo; byte <= hi; ++byte) {
      table[byte] &= ~(std::uint64_t{63} << from);
      table[byte] |= std::uint64_t{to} << from;
    }
  };
  on(kAccept, 0x00, 0x7F, kAccept);
  on(kAccept, 0xC2, 0xDF, kNeed1);
  on(kAccept, 0xE0, 0xE0, kAfterE0);
  on(kAccept, 0xE1, 0xEC, kNeed2);
  on(kAccept, 0xED, 0xED, kAfterED);
  on(kAccept, 0xEE, 0xEF, kNeed2);
  on(kAccept, 0xF0, 0xF0, kAfterF0);
  on(kAccept, 0xF1, 0xF3, kNeed3);
  on(kAccept, 0xF4, 0xF4, kAfterF4);
  on(kNeed1, 0x80, 0xBF, kAccept);
  on(kNeed2, 0x80, 0xBF, kNeed1);
  on(kNeed3, 0x80, 0xBF, kNeed2);
  on(kAfterE0, 0xA0, 0xBF, kNeed1);
  on(kAfterED, 0x80, 0x9F, kNeed1);
  on(kAfterF0, 0x90, 0xBF, kNeed2);
  on(kAfterF4, 0x80, 0x8F, kNeed2);
  return table;
}();

// The state keeps the bits shifted in from above; only its low six bits mean
// anything, and masking there lets the compiler use the shift's own masking.
inline std::uint64_t step(std::uint64_t state, unsigned char byte) noexcept {
  return kTransitions[byte] >> (state & 63);
}

inline unsigned current(std::uint64_t state) noexcept { return state & 63; }

// Byte-exact validation: given the DFA state at `i`, returns where the maximal
// well-formed prefix of [p, p + n) ends. A character still open at the end of
// the input counts as ill-formed, so its lead byte is the answer then.
std::size_t finish_prefix(const unsigned char* p, std::size_t i, std::size_t n,
                          std::uint64_t state) noexcept {
  std::size_t start = i;
  if (current(state) != kAccept) {
    // Everything before `i` is well-formed, so the open character's lead byte
    // is the nearest byte before `i` that is not a continuation byte.
    do --start;
    while ((p[start] & 0xC0) == 0x80);
  }
  for (; i < n; ++i) {
    state = step(state, p[i]);
    if (current(state) == kReject) return start;
    if (current(state) == kAccept) start = i + 1;
  }
  return start;
}

#if defined(TESTKIT_TEXT_SSE2)

inline __m128i load16(const unsigned char* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Large inputs come from memory, and the hardware prefetcher alone leaves the
// loops below waiting for it: asking for the data 8 KiB ahead more than doubled
// the throughput on 256 MiB of mixed text.
inline void prefetch_ahead(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  constexpr std::size_t kAhead = 8192;
  if (n - i > kAhead) _mm_prefetch(reinterpret_cast<const char*>(p + i + kAhead), _MM_HINT_T0);
}

// SSE2 compares bytes as signed only; flipping the top bit first turns
// unsigned order into signed order.
inline __m128i biased(__m128i bytes) noexcept {
  return _mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80)));
}
inline __m128i biased(unsigned byte) noexcept {
  return _mm_set1_epi8(static_cast<char>(byte ^ 0x80));
}

// The bytes N places before each byte of `cur`, the first ones taken from the
// end of `prev`.
template <int N>
inline __m128i preceding(__m128i cur, __m128i prev) noexcept {
  return _mm_or_si128(_mm_slli_si128(cur, N), _mm_srli_si128(prev, 16 - N));
}

// Marks each byte of a block at which the input read so far can no longer be
// the beginning of well-formed UTF-8; `cur` and `prev` are biased, `raw` is
// `cur` unbiased. Together the checks are the table of well-formed byte
// sequences: continuation bytes exactly where a lead byte asks for them, no
// lead byte that starts nothing, and the narrowed second-byte ranges after E0,
// ED, F0 and F4.
inline __m128i block_errors(__m128i raw, __m128i cur, __m128i prev) noexcept {
  const __m128i prev1 = preceding<1>(cur, prev);
  const __m128i prev2 = preceding<2>(cur, prev);
  const __m128i prev3 = preceding<3>(cur, prev);
  // As signed values, 80..BF are exactly the bytes below C0 that are negative.
  const __m128i continuation = _mm_cmplt_epi8(raw, _mm_set1_epi8(static_cast<char>(0xC0)));
  // A lead byte one, two or three places back asks for a continuation byte
  // here: C0 and up for the second byte, E0 and up for the third, F0 and up
  // for the fourth.
  const __m128i wanted = _mm_or_si128(
      _mm_cmpgt_epi8(prev1, biased(0xBF)),
      _mm_or_si128(_mm_cmpgt_epi8(prev2, biased(0xDF)), _mm_cmpgt_epi8(prev3, biased(0xEF))));
  // Set where the two disagree: a character cut short by a byte that is not a
  // continuation, or a continuation byte that no lead byte asked for.
  __m128i errors = _mm_xor_si128(wanted, continuation);
  // F5..FF could only start values above U+10FFFF; C0 and C1 only values below
  // U+0080, which take one byte.
  const __m128i too_large_lead = _mm_cmpgt_epi8(cur, biased(0xF4));
  const __m128i overlong_2 =
      _mm_and_si128(_mm_cmpgt_epi8(cur, biased(0xBF)), _mm_cmplt_epi8(cur, biased(0xC2)));
  const __m128i no_lead = _mm_or_si128(too_large_lead, overlong_2);
  // E0 80..9F: below U+0800, which takes two bytes.
  const __m128i overlong_3 =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, biased(0xE0)), _mm_cmplt_epi8(cur, biased(0xA0)));
  // ED A0..BF: U+D800..U+DFFF, the surrogates.
  const __m128i surrogate =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, biased(0xED)), _mm_cmpgt_epi8(cur, biased(0x9F)));
  // F0 80..8F: below U+10000, which takes three bytes.
  const __m128i overlong_4 =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, biased(0xF0)), _mm_cmplt_epi8(cur, biased(0x90)));
  // F4 90..BF: above U+10FFFF.
  const __m128i too_large =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, biased(0xF4)), _mm_cmpgt_epi8(cur, biased(0x8F)));
  errors = _mm_or_si128(errors, no_lead);
  errors = _mm_or_si128(errors, _mm_or_si128(overlong_3, surrogate));
  return _mm_or_si128(errors, _mm_or_si128(overlong_4, too_large));
}

// Whether a biased block ends inside a character, which a following block of
// ASCII then cuts short.
inline bool ends_open(__m128i prev) noexcept {
  // A lead byte in the last place (C0 and up), the second to last (E0 and up)
  // or the third to last (F0 and up) needs bytes beyond the block; 127, the
  // largest signed byte, lets no byte in the other places count.
  const __m128i limits = _mm_setr_epi8(127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
                                       127, 0xEF ^ 0x80, 0xDF ^ 0x80, 0xBF ^ 0x80);
  return _mm_movemask_epi8(_mm_cmpgt_epi8(prev, limits)) != 0;
}

// Index of the first byte at or after `i` that is not ASCII, or `n`.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  // Four vectors per test keep the loop bound by loads, not by branches.
  while (n - i >= 64) {
    prefetch_ahead(p, i, n);
    const __m128i any = _mm_or_si128(_mm_or_si128(load16(p + i), load16(p + i + 16)),
                                     _mm_or_si128(load16(p + i + 32), load16(p + i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (n - i >= 16) {
    const int high = _mm_movemask_epi8(load16(p + i));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Where the maximal well-formed prefix of [p, p + n) ends: `n` for valid input,
// otherwise the first byte of the first maximal ill-formed subsequence. Whole
// blocks are checked with SSE2; the DFA takes the last partial block and, after
// a block with an error, finds the exact place.
std::size_t valid_prefix(const unsigned char* p, std::size_t n) noexcept {
  const __m128i ascii = biased(0x00);
  __m128i prev = ascii;
  std::size_t i = 0;
  while (n - i >= 16) {
    prefetch_ahead(p, i, n);
    const __m128i raw = load16(p + i);
    if (_mm_movemask_epi8(raw) == 0) {
      if (ends_open(prev)) break;
      i = skip_ascii(p, i + 16, n);
      prev = ascii;
      continue;
    }
    const __m128i cur = biased(raw);
    if (_mm_movemask_epi8(block_errors(raw, cur, prev)) != 0) break;
    prev = cur;
    i += 16;
  }
  // Everything before `i` passed, but a character may straddle `i`: restart
  // the DFA at the lead byte of the character that holds byte i - 1.
  std::size_t start = i;
  if (i > 0) {
    start = i - 1;
    while (start > 0 && (p[start] & 0xC0) == 0x80) --start;
  }
  return finish_prefix(p, start, n, kAccept);
}

#else  // Portable: the DFA for everything, ASCII skipped a word at a time.

inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  while (n - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline bool all_ascii16(const unsigned char* p) noexcept {
  std::uint64_t words[2];
  std::memcpy(words, p, sizeof words);
  return ((words[0] | words[1]) & 0x8080808080808080u) == 0;
}

std::size_t valid_prefix(const unsigned char* p, std::size_t n) noexcept {
  // Short enough that redoing one block byte by byte after a failure is cheap,
  // long enough that the per-block checks vanish next to the DFA steps.
  constexpr std::size_t kBlock = 16;
  std::uint64_t state = kAccept;
  std::size_t i = 0;
  while (n - i >= kBlock) {
    // Tested in this order, the branch that depends on the data stays
    // predictable on mixed text, where blocks are seldom all ASCII.
    if (all_ascii16(p + i) && current(state) == kAccept) {
      i = skip_ascii(p, i + kBlock, n);
      continue;
    }
    const std::uint64_t entry_state = state;
    for (std::size_t k = 0; k < kBlock; ++k) state = step(state, p[i + k]);
    if (current(state) == kReject) return finish_prefix(p, i, n, entry_state);
    i += kBlock;
  }
  return finish_prefix(p, i, n, state);
}

#endif

// Length of the maximal ill-formed subsequence at the start of [p, p + n),
// which must not begin with a well-formed character: the longest run that is
// still the beginning of some well-formed character, or else one byte.
std::size_t maximal_subpart(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t state = kAccept;
  std::size_t length = 0;
  do {
    state = step(state, p[length]);
    if (current(state) == kReject) break;
    ++length;
  } while (length < n && current(state) != kAccept);
  return length == 0 ? 1 : length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every ill-formed byte grows to at most three, but invalid bytes are rare in
// practice: small outputs get the worst case at once; large ones get a margin
// and grow geometrically only if it runs out. Reserved pages are never touched.
std::size_t initial_capacity(std::size_t n) noexcept { return n <= 4096 ? 3 * n : n + n / 8; }

}  // namespace

DecodedText::DecodedText(std::string&& owned) noexcept
    : owned_(std::move(owned)), view_(owned_.empty() ? std::string_view() : owned_) {}

DecodedText::DecodedText(DecodedText&& other) noexcept { *this = std::move(other); }

DecodedText& DecodedText::operator=(DecodedText&& other) noexcept {
  if (this == &other) return *this;
  // A short owned string lives inside the object, so the view must be rebuilt
  // from the moved-to string rather than copied.
  const bool owning = !other.owned_.empty();
  owned_ = std::move(other.owned_);
  view_ = owning ? std::string_view(owned_) : other.view_;
  other.owned_.clear();
  other.view_ = {};
  return *this;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ==
         bytes.size();
}

DecodedText decode_utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = valid_prefix(p, n);
  if (i == n) return DecodedText(bytes);

  std::string out;
  out.reserve(initial_capacity(n));
  // Every maximal ill-formed subsequence is at most three bytes long and
  // becomes three bytes, so the first `n` bytes of the output will all be
  // written.
  detail::prefault(out, n);
  out.append(bytes.data(), i);
  while (i < n) {
    i += maximal_subpart(p + i, n - i);
    out.append(kReplacement);
    const std::size_t run = valid_prefix(p + i, n - i);
    out.append(bytes.data() + i, run);
    i += run;
  }
  return DecodedText(std::move(out));
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  return detail::occurs(text, needle);
}

Lines::iterator::iterator(std::string_view text) noexcept : rest_(text), at_end_(false) {
  advance();
}

Lines::iterator& Lines::iterator::operator++() noexcept {
  advance();
  return *this;
}

void Lines::iterator::advance() noexcept {
  if (rest_.empty()) {
    // The same state as a default-constructed iterator, so it equals end().
    rest_ = {};
    line_ = {};
    at_end_ = true;
    return;
  }
  const void* lf = std::memchr(rest_.data(), '\n', rest_.size());
  if (lf == nullptr) {
    line_ = rest_;
    rest_.remove_prefix(rest_.size());
    return;
  }
  const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - rest_.data());
  const std::size_t length = (at > 0 && rest_[at - 1] == '\r') ? at - 1 : at;
  line_ = rest_.substr(0, length);
  rest_.remove_prefix(at + 1);
}

}  // namespace testkit
