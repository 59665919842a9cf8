// Route calculator bound to one network. Each calculator owns its workspaces; the network it is
// bound to is shared read-only.
#pragma once

#include <cstdint>

#include "qxtypes.h"

namespace qx {

class TQXnetBase;

class TQXcalc : public TObject {
 public:
  explicit TQXcalc(TObject* owner = nullptr);
  ~TQXcalc() override;
  TQXcalc(const TQXcalc&) = delete;
  TQXcalc& operator=(const TQXcalc&) = delete;

  // Binds to `net` (nothing when it is already bound); with nullptr only clears the binding.
  void SetNet(TQXnetBase* net);
  TQXnetBase* GetNet() const { return net_; }

  // Called by the bound network.
  void SizeForNetwork();
  void FreeNetworkArrays();
  void ResetLinkCostCache() { largestLinkCost_ = 0.0f; }

  // Node and link counts the per-network arrays are sized for (0 when freed).
  int32_t SizedNodeCount() const { return sizedNodes_; }
  int32_t SizedLinkCount() const { return sizedLinks_; }
  float LargestLinkCostCache() const { return largestLinkCost_; }

  // Spacing of the extra points along links of polygon isochrones; 0 adds none.
  double AddNodes() const { return addNodes_; }
  void SetAddNodes(double value) { addNodes_ = value; }
  // Number of points the AddNodes spacing (divided by the network's unit divisor, against link
  // lengths in kilometres) adds along all links. 0 when AddNodes is 0 or
  // negative; -10 when not bound to a loaded network; -30 for a spacing that is not a finite
  // number or a count beyond 32 bits.
  int32_t AddNodesCount() const;

 protected:
  float largestLinkCost_ = 0.0f;
  double addNodes_ = 0.0;

 private:
  TQXnetBase* net_ = nullptr;
  int32_t sizedNodes_ = 0;
  int32_t sizedLinks_ = 0;
};

}  // namespace qx
