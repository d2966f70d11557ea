// The values of what the run put in its work file, and the look that tells a board's records
// in the new file from the run's own.
#include "msgbase/own_records.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace msgbase {
namespace {

static_assert(kRecordSize > 144 && kRecordSize <= 160);

// At most this many records of a group are told apart: with k unknowns, a value that no
// answer explains still lies among the answers by chance about once in 2^(64-k), and the look
// must take no wrong answer for certain (one in 2^40 or fewer).
constexpr std::size_t kMostUnknowns = 24;

std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::size_t GroupOf(std::uint64_t index) {
  return static_cast<std::size_t>(index / OwnRecords::kGroupRecords);
}

}  // namespace

// The keys are the run's own, so that no board can choose records whose hashes agree.
OwnRecords::OwnRecords() {
  auto seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                 std::chrono::system_clock::now().time_since_epoch().count());
  seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  for (std::uint64_t& key : keys_) {
    seed += 0x9E3779B97F4A7C15ULL;
    key = Mix(seed);
  }
  keys_[1] |= 1;  // a multiplier: odd, so that no two indexes meet
}

// The record folded into two 64-bit lanes: the XOR of its 16-byte pieces (the last piece is
// its last 16 bytes, which overlap the one before by 2), each piece's lanes turned first by a
// rotation of the piece's own, so that it costs about what reading it does. The same change
// in two fields at different places (two dates set alike) turns apart and never cancels; two
// records fold alike only where a change is one that the rotations leave alike (every bit of
// two words flipped), and then the look below cannot tell, and says so. No two rotations lie
// 29 apart, the turn that joins the two lanes. The index, by a key, and the run's other key
// are then mixed in, so that records at two places, or folds that differ anywhere, give
// values apart.
namespace {

constexpr std::size_t kPieceAt[] = {0, 16, 32, 48, 64, 80, 96, 112, 128, kRecordSize - 16};
constexpr int kPieceTurn[] = {0, 3, 7, 12, 18, 25, 33, 43, 52, 61};

#if !defined(__SSE2__)
std::uint64_t Turned(std::uint64_t word, int turn) {
  return turn == 0 ? word : (word << turn) | (word >> (64 - turn));
}
#endif

}  // namespace

std::uint64_t OwnRecords::Hash(std::uint64_t index, const std::byte* record) const {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
#if defined(__SSE2__)
  auto piece = [record](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + at));
  };
#define ZAPMARK_TURNED(n)                                                               \
  (kPieceTurn[n] == 0 ? piece(kPieceAt[n])                                              \
                      : _mm_or_si128(_mm_slli_epi64(piece(kPieceAt[n]), kPieceTurn[n]), \
                                     _mm_srli_epi64(piece(kPieceAt[n]), 64 - kPieceTurn[n])))
  __m128i a = _mm_xor_si128(ZAPMARK_TURNED(0), ZAPMARK_TURNED(1));
  __m128i b = _mm_xor_si128(ZAPMARK_TURNED(2), ZAPMARK_TURNED(3));
  __m128i c = _mm_xor_si128(ZAPMARK_TURNED(4), ZAPMARK_TURNED(5));
  __m128i d = _mm_xor_si128(ZAPMARK_TURNED(6), ZAPMARK_TURNED(7));
  __m128i e = _mm_xor_si128(ZAPMARK_TURNED(8), ZAPMARK_TURNED(9));
#undef ZAPMARK_TURNED
  __m128i folded = _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d)), e);
  low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded));
  high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)));
#else
  for (std::size_t p = 0; p < std::size(kPieceAt); ++p) {
    std::uint64_t words[2];
    std::memcpy(words, record + kPieceAt[p], sizeof words);
    low ^= Turned(words[0], kPieceTurn[p]);
    high ^= Turned(words[1], kPieceTurn[p]);
  }
#endif
  return Mix(low ^ ((high << 29) | (high >> 35)) ^ (index * keys_[1]) ^ keys_[0]);
}

void OwnRecords::Clear() {
  values_.clear();
  counts_.clear();
  zeros_.clear();
  records_ = 0;
}

void OwnRecords::Reserve(std::uint64_t records) {
  std::size_t groups = GroupOf(records) + 1;
  if (values_.capacity() < groups) {
    values_.reserve(groups);
    counts_.reserve(groups);
  }
}

void OwnRecords::Grow(std::size_t groups) {
  if (values_.size() < groups) {
    values_.resize(groups, 0);
    counts_.resize(groups, 0);
  }
}

// From the last record to the first: the block has just been read in, and its end is what
// the cache still holds, while its start is then what the cache holds for the write that
// follows.
void OwnRecords::Put(std::uint64_t first, std::span<const std::byte> records) {
  std::uint64_t count = records.size() / kRecordSize;
  if (count == 0) {
    return;
  }
  Grow(GroupOf(first + count - 1) + 1);
  // Group by group, the values summed in a register.
  for (std::uint64_t end = first + count; end > first;) {
    std::size_t group = GroupOf(end - 1);
    std::uint64_t start = std::max<std::uint64_t>(first, group * kGroupRecords);
    std::uint64_t value = 0;
    const std::byte* record = records.data() + (end - first) * kRecordSize;
    for (std::uint64_t i = end; i > start;) {
      --i;
      record -= kRecordSize;
      value ^= Hash(i, record);
    }
    values_[group] ^= value;
    if (counts_[group] != kUnknown) {
      counts_[group] += static_cast<std::uint32_t>(end - start);
    }
    end = start;
  }
  records_ = std::max(records_, first + count);
}

void OwnRecords::PutZeros(std::uint64_t first, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  Grow(GroupOf(first + count - 1) + 1);
  for (std::uint64_t at = first; at < first + count;) {
    std::size_t group = GroupOf(at);
    std::uint64_t end = std::min<std::uint64_t>(
        first + count, (static_cast<std::uint64_t>(group) + 1) * kGroupRecords);
    if (counts_[group] != kUnknown) {
      counts_[group] += static_cast<std::uint32_t>(end - at);
    }
    at = end;
  }
  if (!zeros_.empty() && zeros_.back().second == first) {
    zeros_.back().second = first + count;
  } else {
    zeros_.emplace_back(first, first + count);
  }
  records_ = std::max(records_, first + count);
}

bool OwnRecords::IsZeros(std::uint64_t index) const {
  auto after =
      std::upper_bound(zeros_.begin(), zeros_.end(), index,
                       [](std::uint64_t i, const std::pair<std::uint64_t, std::uint64_t>& run) {
                         return i < run.first;
                       });
  return after != zeros_.begin() && index < std::prev(after)->second;
}

// A record of zeros that the run writes over is known by its hash from then on.
void OwnRecords::Replace(std::uint64_t index, std::span<const std::byte, kRecordSize> before,
                         std::span<const std::byte, kRecordSize> after) {
  Grow(GroupOf(index) + 1);
  if (IsZeros(index)) {
    auto run = std::prev(
        std::upper_bound(zeros_.begin(), zeros_.end(), index,
                         [](std::uint64_t i, const std::pair<std::uint64_t, std::uint64_t>& r) {
                           return i < r.first;
                         }));
    std::pair<std::uint64_t, std::uint64_t> tail{index + 1, run->second};
    run->second = index;
    if (run->first == run->second) {
      run = zeros_.erase(run);
    } else {
      ++run;
    }
    if (tail.first < tail.second) {
      zeros_.insert(run, tail);
    }
    values_[GroupOf(index)] ^= Hash(index, after.data());
    return;
  }
  values_[GroupOf(index)] ^= Hash(index, before.data()) ^ Hash(index, after.data());
}

void OwnRecords::EndAt(std::uint64_t records) {
  if (records < records_) {
    std::size_t whole = GroupOf(records);
    if (records % kGroupRecords != 0 && whole < counts_.size()) {
      counts_[whole] = kUnknown;
      ++whole;
    }
    if (values_.size() > whole) {
      values_.resize(whole);
      counts_.resize(whole);
    }
    while (!zeros_.empty() && zeros_.back().first >= records) {
      zeros_.pop_back();
    }
    if (!zeros_.empty() && zeros_.back().second > records) {
      zeros_.back().second = records;
    }
  }
  records_ = records;
}

bool OwnRecords::WhollyKnown() const {
  std::size_t groups = records_ == 0 ? 0 : GroupOf(records_ - 1) + 1;
  if (counts_.size() < groups) {
    return false;
  }
  for (std::size_t group = 0; group < groups; ++group) {
    std::uint64_t first = static_cast<std::uint64_t>(group) * kGroupRecords;
    if (counts_[group] != std::min<std::uint64_t>(records_ - first, kGroupRecords)) {
      return false;
    }
  }
  return true;
}

bool OwnRecords::Tell(std::uint64_t group, std::span<const std::byte> newRecords,
                      std::span<const Candidate> candidates, std::vector<bool>& boards) const {
  const std::uint64_t first = group * kGroupRecords;
  // Every record of the run's own in the group went through Put.
  std::uint64_t own =
      records_ > first ? std::min<std::uint64_t>(records_ - first, kGroupRecords) : 0;
  std::uint64_t value = 0;
  if (group < values_.size()) {
    if (counts_[group] != own) {
      return false;
    }
    value = values_[group];
  } else if (own != 0) {
    return false;
  }
  // What the group would hold if every record of the new file were the run's own, against
  // what it does hold: the difference is the candidates that a board wrote into it.
  // The records of zeros the run left are known as they are, and compared, not hashed.
  const std::byte* record = newRecords.data();
  for (std::size_t i = 0; i < newRecords.size() / kRecordSize; ++i, record += kRecordSize) {
    if (zeros_.empty() || !IsZeros(first + i)) {
      value ^= Hash(first + i, record);
    }
  }
  // Rows of the elimination: each candidate's difference, with the candidates it stands for.
  // Past the run's own records the new file's records are all a board's, and their hashes
  // are in the group's value already.
  struct Row {
    std::uint64_t bits;
    std::uint64_t which;
  };
  std::vector<Row> rows;
  std::vector<std::size_t> unknowns;  // the candidates the rows stand for
  boards.assign(candidates.size(), false);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    if (c.index >= records_) {
      boards[k] = c.inNew.has_value();
      if (c.inNew) {
        value ^= Hash(c.index, c.inNew->data());
      }
      continue;
    }
    if (!zeros_.empty() && IsZeros(c.index)) {
      auto zero = [](const std::optional<std::span<const std::byte, kRecordSize>>& r) {
        return r &&
               std::all_of(r->begin(), r->end(), [](std::byte b) { return b == std::byte{0}; });
      };
      bool newWritten = !zero(c.inNew);
      if (newWritten && !zero(c.changedOld)) {
        return false;  // both files were written there
      }
      boards[k] = newWritten;
      continue;
    }
    if (unknowns.size() == kMostUnknowns) {
      return false;
    }
    std::uint64_t bits = (c.inNew ? Hash(c.index, c.inNew->data()) : 0) ^
                         (c.changedOld ? Hash(c.index, c.changedOld->data()) : 0);
    rows.push_back({bits, std::uint64_t{1} << unknowns.size()});
    unknowns.push_back(k);
  }
  // Gaussian elimination over GF(2): a single solution needs the differences independent.
  std::vector<Row> basis;
  for (Row row : rows) {
    for (const Row& b : basis) {
      if ((row.bits ^ b.bits) < row.bits) {
        row.bits ^= b.bits;
        row.which ^= b.which;
      }
    }
    if (row.bits == 0) {
      return false;
    }
    basis.push_back(row);
    std::sort(basis.begin(), basis.end(),
              [](const Row& a, const Row& b) { return a.bits > b.bits; });
  }
  std::uint64_t which = 0;
  for (const Row& b : basis) {
    if ((value ^ b.bits) < value) {
      value ^= b.bits;
      which ^= b.which;
    }
  }
  if (value != 0) {
    return false;
  }
  for (std::size_t u = 0; u < unknowns.size(); ++u) {
    boards[unknowns[u]] = (which >> u & 1) != 0;
  }
  return true;
}

}  // namespace msgbase
