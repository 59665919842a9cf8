// QX_NETCALC: route calculation with one calculator per client state. A state is bound to network
// 1 when it is taken and may move with SetNet; its calculator keeps the settings, lists and last
// search between the state's requests. Releasing the state applies the network changes that
// waited for it and frees the calculator.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "middleware/qxserver.h"
#include "server/qxnets.h"
#include "server/qxsvcframe.h"

namespace qx {

class TQXcalc;
class TQXnetBase;

class TsvcQX_NetCalc : public mw::TService, public TQXNetCalcBinding {
 public:
  static constexpr const char* kName = "QX_NETCALC";
  static mw::TServiceInfo ServiceInfo();
  // Every name the service lists to clients, in their order.
  static const std::vector<std::string>& FunctionList();
  static const std::vector<TQXRequest<TsvcQX_NetCalc>>& Requests();

  TsvcQX_NetCalc();
  ~TsvcQX_NetCalc() override;

  TVariant ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                          const TVariantArray& args) override;
  void StateTaken(const mw::TClientIdentity& client) override;
  void StateReleased() override;
  void Finalize() override;
  const TQXnetBase* BoundNetwork() const override { return bound_.load(); }

  // The state's calculator; raises when the instance holds none.
  TQXcalc& Calc();
  int32_t NetIndex() const { return netIndex_; }
  bool Fastest() const { return fastest_; }
  // SetFastest and SetShortest with the pool's stored weight of the current network.
  void UseFastest();
  void UseShortest();
  // Moves the state to the pool's network `index`; false (nothing changed) when there is none.
  bool MoveTo(int32_t index);
  TQXNets& Nets() { return *nets_; }

 private:
  void FreeCalc();
  // The pool and the configuration, looked up before the pool lock is taken (the global-object
  // lock comes first in the lock order) and kept for the request.
  void LookUpPool();

  TQXNets* nets_ = nullptr;
  const TQXConfigurations* configs_ = nullptr;

  TQXnetBase* net_ = nullptr;  // not owned: a network of the pool
  int32_t netIndex_ = 0;
  std::unique_ptr<TQXcalc> calc_;
  bool fastest_ = false;
  std::atomic<const TQXnetBase*> bound_{nullptr};
};

}  // namespace qx
