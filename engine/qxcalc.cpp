#include "qxcalc.h"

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

}  // namespace qx
