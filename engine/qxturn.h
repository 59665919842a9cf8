// Turn costs and bans of a turn-mode network: costs of link sequences, of which the searches read
// the two-link ones (the turn from one link onto the next at their common node).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/qxbitset.h"
#include "engine/qxcontainers.h"

namespace qx {

class TTurnRestrictions {
 public:
  static constexpr int32_t kBuckets = 65003;

  // `maxLink`: the largest link number expected (the set of ending links grows past it as needed).
  explicit TTurnRestrictions(int32_t maxLink);
  TTurnRestrictions(const TTurnRestrictions&) = delete;
  TTurnRestrictions& operator=(const TTurnRestrictions&) = delete;

  // Stores the cost of a sequence of positive links: a positive cost is added when the sequence
  // is travelled, a negative one bans it, 0 removes it. An existing identical sequence gets the new
  // cost. A two-link sequence of one link twice, an empty one, one with a link that is not
  // positive and a cost that is not a finite number are ignored.
  void Set(float cost, const TIntegerList& links);
  void Set(float cost, const int32_t* links, int32_t count);
  void AddTurn(int32_t fromLink, int32_t toLink, float cost);

  // Cost of the turn from `fromLink` onto `toLink`: 0 when none is stored, negative when banned.
  float GetTurnCost(int32_t fromLink, int32_t toLink) const {
    if (!ending_.Get(toLink)) return 0.0f;
    return Lookup(fromLink, toLink);
  }

  // Entries in use (removed ones included: they stay in the array, unreachable).
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // Some stored sequence ends with the link.
  bool Ending(int32_t link) const { return ending_.Get(link); }
  int32_t MaxLink() const { return maxLink_; }
  uint64_t MemoryBytes() const;

 private:
  struct Entry {
    float cost;
    uint32_t first;   // position of the sequence in links_
    uint32_t length;  // its number of links
  };
  float Lookup(int32_t fromLink, int32_t toLink) const;
  bool Same(const Entry& e, const int32_t* links, int32_t count) const;

  std::vector<Entry> entries_;
  std::vector<int32_t> links_;  // the sequences of all entries, one after the other
  TBitSet ending_;
  std::vector<std::vector<int32_t>> buckets_;  // entry indexes by last link mod kBuckets
  int32_t maxLink_;
};

// A turn.txt file that cannot be read, or a line that cannot be converted.
class ETurnFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qx
