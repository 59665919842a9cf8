#include "qxcalc.h"

#include <cmath>

#include "qxmain2.h"

namespace qx {

TQXcalc::TQXcalc(TObject*) {}

TQXcalc::~TQXcalc() {
  if (net_) net_->DetachCalc(this);
  net_ = nullptr;
  FreeNetworkArrays();
}

void TQXcalc::SetNet(TQXnetBase* net) {
  if (net == net_) return;
  if (net == nullptr) {
    // The network's own release path: it clears its list itself.
    net_ = nullptr;
    return;
  }
  if (net_) net_->DetachCalc(this);
  FreeNetworkArrays();
  net_ = net;
  net_->AttachCalc(this);
  if (net_->NWLoaded()) SizeForNetwork();
}

void TQXcalc::SizeForNetwork() {
  if (!net_ || !net_->NWLoaded()) return;
  sizedNodes_ = net_->NodeMax();
  sizedLinks_ = net_->LinkMax();
}

void TQXcalc::FreeNetworkArrays() {
  sizedNodes_ = 0;
  sizedLinks_ = 0;
}

int32_t TQXcalc::AddNodesCount() const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!std::isfinite(addNodes_)) return err::OutOfBounds;
  if (addNodes_ <= 0) return 0;
  const double s = addNodes_ / net_->UnitDivisor();
  int64_t count = 0;
  for (int32_t l = 1, L = net_->LinkMax(); l <= L; ++l) {
    if (net_->RawFromNode(l) == 0) continue;
    const double length = net_->RawLength(l);
    if (!(length > s)) continue;
    // Clamped in floating point before the conversion; the sum is checked against 32 bits.
    const double n = std::trunc(length / s);
    if (n > 2147483647.0) return err::OutOfBounds;
    count += static_cast<int64_t>(n);
    if (count > 2147483647) return err::OutOfBounds;
  }
  return static_cast<int32_t>(count);
}

}  // namespace qx
