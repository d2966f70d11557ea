// What the run put in its work file, kept small enough that its memory hardly grows with the
// conference: for each group of kGroupRecords records one 64-bit value, the XOR of a keyed
// hash of each record the run put there (its index mixed in), and how many it put.
//
// Once the new records have borne the pointer name and another program may have written
// them, the run compares them with the flag change made anew on the old records. A record
// where the two differ was written by a board either into the old file after the pass read it
// (the new file then holds the run's own record there) or into the new file (the old file then
// holds what the pass read, and the run's own record is the flag change of it). Each such
// record adds one unknown bit to the group's value: 64 equations over GF(2), solved by
// elimination. A single solution tells exactly which records a board wrote into the new file;
// none, or more than one (a record that both boards wrote, too many records in one group, a
// group the run never wholly saw), tells nothing, and the caller takes its safe way. Records of
// zeros that the run left as a hole are known as they are: compared, never hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "msgbase/pointer_record.h"

namespace msgbase {

class OwnRecords {
 public:
  static constexpr std::size_t kGroupRecords = 512;  // 79 KiB of records a value

  OwnRecords();

  // A new work file: nothing in it yet.
  void Clear();
  // Room for the values of a work file of `records` records, taken once rather than doubled.
  void Reserve(std::uint64_t records);
  // The run put these whole records at record `first`, where its work file held none.
  void Put(std::uint64_t first, std::span<const std::byte> records);
  // The run left `count` records of zeros at record `first`, where its work file held none: the
  // records of a hole, which it passed over and left a hole. They are known without a hash.
  void PutZeros(std::uint64_t first, std::uint64_t count);
  // The run put `after` in place of its own `before` at record `index`.
  void Replace(std::uint64_t index, std::span<const std::byte, kRecordSize> before,
               std::span<const std::byte, kRecordSize> after);
  // The work file ends after `records` records, as the run left it: what lay past them is no
  // longer the run's, and a group they cut is no longer wholly known.
  void EndAt(std::uint64_t records);

  // One record where the new file and the flag change on the old file differ, either one
  // missing where its file is shorter.
  struct Candidate {
    std::uint64_t index;
    std::optional<std::span<const std::byte, kRecordSize>> inNew;
    std::optional<std::span<const std::byte, kRecordSize>> changedOld;
  };
  // For the records of one group, `group`: the new file's records there (as many as it holds
  // in the group) and the candidates among them. Sets `boards[k]` for each candidate that a
  // board wrote into the new file (else the new file holds the run's own record there); past
  // the run's own records, every record of the new file is a board's. False where the run
  // cannot tell.
  bool Tell(std::uint64_t group, std::span<const std::byte> newRecords,
            std::span<const Candidate> candidates, std::vector<bool>& boards) const;

  // The whole records of the work file, as the run left it.
  std::uint64_t records() const { return records_; }
  // Whether every group of the work file is wholly known: the run put each of its records
  // (not so for a clone's records past those read, or a hole passed over).
  bool WhollyKnown() const;

  // The keyed hash of one record at its index.
  std::uint64_t Hash(std::uint64_t index, const std::byte* record) const;

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFU;
  void Grow(std::size_t groups);
  // Whether the run's own record at `index` is one of the zeros it left.
  bool IsZeros(std::uint64_t index) const;

  std::uint64_t keys_[2] = {};
  std::vector<std::uint64_t> values_;
  std::vector<std::uint32_t> counts_;  // records put in each group; kUnknown once cut
  std::uint64_t records_ = 0;          // the work file's whole records, as the run left it
  // The runs of records of zeros the run left, [start, end), in order and apart.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros_;
};

}  // namespace msgbase
