// Link changes made while the server runs (close or open a link, set its speed or its travel
// time). A route-calculation client state bound to a network must not see the network change
// under it, so a change is applied at once only when no such state is bound; otherwise, by its
// mode, it is refused or queued and applied when the last state using the network is released.
// Two modes also append the change to a file of the network folder, replayed at the next load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "middleware/qxserver.h"

namespace qx {

class TQXnetBase;
class TQXNets;
class TQXNetChanges;
struct TQXConfiguration;

// Modes ("how" codes):
//   0 apply now, refuse while the network is in use          not persisted
//   1 apply now, queue while in use                           not persisted
//   2 apply now, refuse while in use                          persisted
//   3 apply now, queue while in use                           persisted when applied
//   4..255 nothing happens, result 0
class TQXCustomNetChange {
 public:
  explicit TQXCustomNetChange(uint8_t how) : how_(how) {}
  virtual ~TQXCustomNetChange() = default;

  uint8_t How() const { return how_; }
  TQXNetChanges* Owner() const { return owner_; }
  void SetOwner(TQXNetChanges* owner) { owner_ = owner; }

  // Changes the owner's network and, when the engine accepted the change and the mode asks for
  // it, appends it to the network's change file (so a change the engine refuses never reaches a
  // file that a later start would trip over). Returns the engine's result code; raises
  // std::runtime_error when the file cannot be written (the network is changed all the same).
  int32_t Apply();
  // One line describing the change, for the log.
  virtual std::string Describe() const = 0;

 protected:
  virtual int32_t ApplyToEngine(TQXnetBase& net) = 0;
  virtual void Persist(const TQXConfiguration& config) = 0;

 private:
  TQXNetChanges* owner_ = nullptr;
  uint8_t how_;
};

class TQXCloseLinkNetChange : public TQXCustomNetChange {
 public:
  // code: 0 open, 512 or 1024 closed in one direction, 1536 closed.
  TQXCloseLinkNetChange(uint8_t how, int32_t link, int32_t code) : TQXCustomNetChange(how), link_(link), code_(code) {}
  std::string Describe() const override;

 protected:
  int32_t ApplyToEngine(TQXnetBase& net) override;
  void Persist(const TQXConfiguration& config) override;

 private:
  int32_t link_;
  int32_t code_;
};

class TQXSetLinkSpeedNetChange : public TQXCustomNetChange {
 public:
  TQXSetLinkSpeedNetChange(uint8_t how, int32_t link, float speed) : TQXCustomNetChange(how), link_(link), speed_(speed) {}
  std::string Describe() const override;

 protected:
  int32_t ApplyToEngine(TQXnetBase& net) override;
  void Persist(const TQXConfiguration& config) override;

 private:
  int32_t link_;
  float speed_;
};

class TQXSetLinkTimeNetChange : public TQXCustomNetChange {
 public:
  // time in minutes
  TQXSetLinkTimeNetChange(uint8_t how, int32_t link, float time) : TQXCustomNetChange(how), link_(link), time_(time) {}
  std::string Describe() const override;

 protected:
  int32_t ApplyToEngine(TQXnetBase& net) override;
  void Persist(const TQXConfiguration& config) override;

 private:
  int32_t link_;
  float time_;
};

// The queue of one network of the pool.
class TQXNetChanges {
 public:
  TQXNetChanges(TQXNets& pool, TQXnetBase& network, int32_t index);
  ~TQXNetChanges();
  TQXNetChanges(const TQXNetChanges&) = delete;
  TQXNetChanges& operator=(const TQXNetChanges&) = delete;

  // Applies, queues, refuses (ENetInUse) or discards the change by its mode; returns the
  // engine's result for a change applied at once, 0 otherwise. Takes the QX_NETCALC instance
  // list and the pool exclusive, so no client state can bind the network meanwhile.
  int32_t Submit(std::unique_ptr<TQXCustomNetChange> change);
  // The same for a caller that holds both locks already.
  int32_t SubmitLocked(const std::optional<mw::TServiceDefinition::TLockedInstances>& instances,
                       std::unique_ptr<TQXCustomNetChange> change);
  void Enqueue(std::unique_ptr<TQXCustomNetChange> change);
  // Applies every queued change in order and empties the queue. Never raises: a change that
  // fails is logged as a WARNING. The caller holds the pool exclusive.
  void ApplyAll() noexcept;
  void Clear();

  // Changes queued since the queue was last cleared (read without the lock).
  int32_t Count() const { return count_.load(); }
  TQXnetBase& Network() const { return network_; }
  int32_t Index() const { return index_; }
  TQXNets& Pool() const { return pool_; }

 private:
  TQXNets& pool_;
  TQXnetBase& network_;
  const int32_t index_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<TQXCustomNetChange>> queue_;
  std::atomic<int32_t> count_{0};
};

// The persisted line forms: "<link> <code>" and "<link> <value>", the value in exponent form in
// 23 characters (" 5.00000000000000E+0001").
std::string FormatPersistedReal(double value);
void PersistLinkClose(const TQXConfiguration& config, int32_t link, int32_t code);
void PersistLinkSpeed(const TQXConfiguration& config, int32_t link, float speed);
void PersistLinkTime(const TQXConfiguration& config, int32_t link, float time);

}  // namespace qx
