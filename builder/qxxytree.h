// Matching of link ends by exact coordinates: a height-balanced search tree keyed by (x, y) whose
// records live in chunks addressed by record number, so that millions of nodes need neither one
// allocation each nor any moving of records.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "engine/qxinout.h"
#include "gis/qxsegments.h"

namespace qx {
class TGISWrite;
}

namespace qx::builder {

// More than 1900 link ends at one node; never leaves TXYTree::Insert.
class ETooManyLinks : public std::exception {
 public:
  const char* what() const noexcept override { return "Too many links at one node"; }
};

class TXYTree {
 public:
  static constexpr int32_t kChunkBits = 20;
  static constexpr int32_t kChunkSize = int32_t(1) << kChunkBits;

  struct TRecord {
    double x = 0, y = 0;
    int32_t number = 0;   // node number after numbering
    int32_t valency = 0;  // link ends at the node; the node identifier in mode 1
    int32_t left = 0, right = 0;
    int8_t balance = 0;  // height of the right subtree minus that of the left
  };
  // Per valency class i: nodes of valency i, nodes of valency i or more, slots of the classes above.
  struct TClass {
    int64_t count = 0;
    int64_t C = 0;
    int64_t B = 0;
  };

  explicit TXYTree(int64_t key = 0);
  TXYTree(const TXYTree&) = delete;
  TXYTree& operator=(const TXYTree&) = delete;

  // Mode 0 counts the link ends at the point (a new node starts with `value`); mode 1 keeps the
  // node identifier `value` while every end at the point agrees and 0 once two differ. 0;
  // err::TooManyLinks for more than 1900 ends at one point; err::OutOfMemory out of memory;
  // err::General any other failure.
  int32_t Insert(const TFloatPoint& point, int32_t value, uint8_t mode);
  // Node number of the record with exactly these coordinates; 0 when there is none.
  int32_t Find(const TFloatPoint& point) const;
  // Counts the valency classes and numbers the nodes by falling valency, then ascending x, y.
  // 0, or err::TooManyLinks for a valency above 1900.
  int32_t Number();
  // coord.bin's records of one class, ascending (x, y), through the tree's own keyed coder.
  void WriteCoords(const std::function<void(const void* data, size_t bytes)>& write, int32_t valencyClass);
  // One point per record whose valency field equals `valencyClass`, ascending (x, y), attribute "0".
  void WritePoints(TGISWrite& writer, int32_t valencyClass) const;
  // Every record whose valency field equals `value`, ascending (x, y).
  void Visit(int32_t value, const std::function<void(const TRecord&)>& fn) const;

  int32_t Count() const { return count_; }
  int32_t MaxValency() const { return maxValency_; }
  int32_t NextNodeNumber() const { return nextNumber_; }
  // Entries 1..V + 1 after numbering (entry V + 1 is all zero).
  const std::vector<TClass>& Classes() const { return classes_; }
  // Largest depth of the tree (1 for a single record, 0 when empty).
  int32_t Height() const;
  int32_t Root() const { return root_; }
  const TRecord& Record(int32_t r) const { return chunks_[static_cast<size_t>(r >> kChunkBits)][r & (kChunkSize - 1)]; }
  int32_t ChunkCount() const { return lastChunk_ + 1; }

 private:
  TRecord& Rec(int32_t r) { return chunks_[static_cast<size_t>(r >> kChunkBits)][r & (kChunkSize - 1)]; }
  int32_t NewRecord();
  template <typename Fn>
  void InOrder(int32_t r, Fn&& fn) const;

  T32EnCoder coder_;
  int32_t root_ = 0;
  int32_t count_ = 0;
  int32_t lastChunk_ = -1;
  std::vector<std::unique_ptr<TRecord[]>> chunks_;
  int32_t nextNumber_ = 1;
  int32_t maxValency_ = 1;
  std::vector<TClass> classes_;
};

}  // namespace qx::builder
