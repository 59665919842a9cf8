// The nodes of a topology build: link ends matched by exact coordinates, counted, numbered by
// falling valency and then ascending x, y. Two implementations give the same numbers: the node
// tree (TXYTree, its classes walked once per valency class) and a hash table whose numbering is
// one sort, which is what large builds use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/qxbigvector.h"
#include "engine/qxnetformat.h"
#include "builder/qxxytree.h"

namespace qx::builder {

class TNodeIndex {
 public:
  virtual ~TNodeIndex() = default;
  // As TXYTree::Insert: 0, err::TooManyLinks, err::OutOfMemory, err::General.
  virtual int32_t Insert(double x, double y, int32_t value, uint8_t mode) = 0;
  // Node number at exactly (x, y); 0 when none. Valid after Number.
  virtual int32_t Find(double x, double y) const = 0;
  // 0 or err::TooManyLinks.
  virtual int32_t Number() = 0;
  // Valency counts after Number.
  virtual netformat::ValencyCounts Counts() const = 0;
  virtual int32_t MaxValency() const = 0;
  virtual int64_t RecordCount() const = 0;
  // The nodes in node-number order (after Number).
  virtual void ForEachNode(const std::function<void(double x, double y)>& fn) = 0;
  // Every point whose value is `value`, ascending (x, y).
  virtual void ForEachWithValue(int32_t value, const std::function<void(double x, double y)>& fn) = 0;
  // Memory held, in bytes.
  virtual uint64_t MemoryBytes() const = 0;
};

// TXYTree as a node index, visited the tree's way: one in-order walk per valency class.
class TTreeNodeIndex : public TNodeIndex {
 public:
  explicit TTreeNodeIndex(int64_t key) : tree_(key) {}
  int32_t Insert(double x, double y, int32_t value, uint8_t mode) override { return tree_.Insert({x, y}, value, mode); }
  int32_t Find(double x, double y) const override { return tree_.Find({x, y}); }
  int32_t Number() override { return tree_.Number(); }
  netformat::ValencyCounts Counts() const override;
  int32_t MaxValency() const override { return tree_.MaxValency(); }
  int64_t RecordCount() const override { return tree_.Count(); }
  void ForEachNode(const std::function<void(double x, double y)>& fn) override;
  void ForEachWithValue(int32_t value, const std::function<void(double x, double y)>& fn) override;
  uint64_t MemoryBytes() const override {
    return static_cast<uint64_t>(tree_.ChunkCount()) * TXYTree::kChunkSize * sizeof(TXYTree::TRecord);
  }
  TXYTree& Tree() { return tree_; }

 private:
  TXYTree tree_;
};

// Open addressing on the coordinates; records in chunks that never move.
class THashNodeIndex : public TNodeIndex {
 public:
  THashNodeIndex();
  int32_t Insert(double x, double y, int32_t value, uint8_t mode) override;
  int32_t Find(double x, double y) const override;
  int32_t Number() override;
  netformat::ValencyCounts Counts() const override { return counts_; }
  int32_t MaxValency() const override { return maxValency_; }
  int64_t RecordCount() const override { return count_; }
  void ForEachNode(const std::function<void(double x, double y)>& fn) override;
  void ForEachWithValue(int32_t value, const std::function<void(double x, double y)>& fn) override;
  uint64_t MemoryBytes() const override;

 private:
  struct TRec {
    double x, y;
    int32_t value;   // link ends, or the node identifier in mode 1
    int32_t number;  // after numbering
  };
  static constexpr int32_t kChunkBits = 20;
  TRec& Rec(uint32_t r) { return chunks_[r >> kChunkBits][r & ((1u << kChunkBits) - 1)]; }
  const TRec& Rec(uint32_t r) const { return chunks_[r >> kChunkBits][r & ((1u << kChunkBits) - 1)]; }
  // The slot holding (x, y), or the empty slot where it belongs.
  size_t Probe(double x, double y) const;
  void Grow();

  std::vector<std::unique_ptr<TRec[]>> chunks_;
  uint32_t count_ = 0;
  BigVector<uint32_t> slots_;  // record index + 1, 0 = empty
  size_t mask_ = 0;
  int32_t maxValency_ = 1;
  netformat::ValencyCounts counts_;
  BigVector<uint32_t> order_;  // records in node-number order
};

}  // namespace qx::builder
