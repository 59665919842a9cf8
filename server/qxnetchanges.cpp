/*
 * Changes links of a loaded network while the server runs, at once or, when the network is in use,
 * later from a queue. SubmitLocked chooses between applying, queueing and refusing by the change's
 * How() value, and ApplyAll works the queue off in the order of submission. Either way Apply()
 * changes the engine first and then, for two of the How() values, appends a line to a text file in
 * the configuration's folder. Each queue's count_ is also part of the pool's pending_ total, so
 * the two are always adjusted together under the queue's mutex.
 */
#include "server/qxnetchanges.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "engine/qxmain2.h"
#include "server/qxnets.h"
#include "middleware/qxvariant.h"

namespace qx {

namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

void AppendLine(const TQXConfiguration& config, const char* fileName, const std::string& line) {
  const std::string path = WithTrailingDelimiter(config.Path) + fileName;
  // The path is handed over as UTF-8, since Windows would read a plain narrow string in its own
  // code page. Binary mode keeps the stream from turning "\r\n" into "\r\r\n" there.
  std::ofstream f(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary | std::ios::app);
  if (f) f << line << kLineEnd;
  // Flushing before the last test brings out errors of the buffered write, which the destructor
  // would swallow.
  if (f) f.flush();
  if (!f) throw std::runtime_error("Cannot append to " + path + "; the change is in effect but not kept.");
}

}  // namespace

std::string FormatPersistedReal(double value) {
  // One digit before the point, 14 after, and a four-digit exponent: the form the change files
  // have always had, so files written by earlier servers and by this one read back alike.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14E", value);
  std::string s(buf);
  const size_t e = s.find('E');
  if (e == std::string::npos || e + 2 > s.size()) return s;  // inf or nan: never persisted
  const std::string mantissa = s.substr(0, e);
  const char sign = s[e + 1];
  const int exponent = std::atoi(s.c_str() + e + 2);
  char out[64];
  // 12.5 is first printed as "1.25000000000000E+01" and leaves as " 1.25000000000000E+0001"; the
  // leading blank stands where a negative value has its minus sign.
  std::snprintf(out, sizeof out, "%s%sE%c%04d", mantissa[0] == '-' ? "" : " ", mantissa.c_str(), sign, exponent);
  return out;
}

void PersistLinkClose(const TQXConfiguration& config, int32_t link, int32_t code) {
  AppendLine(config, "linkclose.txt", std::to_string(link) + " " + std::to_string(code));
}

void PersistLinkSpeed(const TQXConfiguration& config, int32_t link, float speed) {
  // Widening the float shows its exact binary value: 0.1f is written as " 1.00000001490116E-0001".
  // With the separator, a positive speed follows two blanks.
  AppendLine(config, "linkspeed.txt", std::to_string(link) + " " + FormatPersistedReal(static_cast<double>(speed)));
}

void PersistLinkTime(const TQXConfiguration& config, int32_t link, float time) {
  AppendLine(config, "linktime.txt", std::to_string(link) + " " + FormatPersistedReal(static_cast<double>(time)));
}

// ---------------------------------------------------------------- changes

int32_t TQXCustomNetChange::Apply() {
  if (owner_ == nullptr) throw std::logic_error("Network change without a queue.");
  const int32_t result = ApplyToEngine(owner_->Network());
  // A change the engine rejects is never written to the file. If Persist throws, the engine
  // already holds the new value.
  if (result == 0 && (how_ == 2 || how_ == 3)) {
    const TQXConfiguration* config = owner_->Pool().Configurations().Net(owner_->Index());
    if (config != nullptr) Persist(*config);
  }
  return result;
}

int32_t TQXCloseLinkNetChange::ApplyToEngine(TQXnetBase& net) {
  return net.CloseLink(link_, static_cast<int16_t>(code_));
}
void TQXCloseLinkNetChange::Persist(const TQXConfiguration& config) { PersistLinkClose(config, link_, code_); }
std::string TQXCloseLinkNetChange::Describe() const {
  return "CloseLink(link=" + std::to_string(link_) + ", code=" + std::to_string(code_) + ")";
}

int32_t TQXSetLinkSpeedNetChange::ApplyToEngine(TQXnetBase& net) { return net.SetLinkSpeed(link_, speed_); }
void TQXSetLinkSpeedNetChange::Persist(const TQXConfiguration& config) { PersistLinkSpeed(config, link_, speed_); }
std::string TQXSetLinkSpeedNetChange::Describe() const {
  return "SetLinkSpeed(link=" + std::to_string(link_) + ", speed=" + SingleToText(speed_) + ")";
}

int32_t TQXSetLinkTimeNetChange::ApplyToEngine(TQXnetBase& net) { return net.SetLinkTime(link_, time_); }
void TQXSetLinkTimeNetChange::Persist(const TQXConfiguration& config) { PersistLinkTime(config, link_, time_); }
std::string TQXSetLinkTimeNetChange::Describe() const {
  return "SetLinkTime(link=" + std::to_string(link_) + ", time=" + SingleToText(time_) + ")";
}

// ---------------------------------------------------------------- queue

TQXNetChanges::TQXNetChanges(TQXNets& pool, TQXnetBase& network, int32_t index)
    : pool_(pool), network_(network), index_(index) {}

// Clear() touches the pool's counter, so the pool's pending_ must still exist when a queue is
// destroyed.
TQXNetChanges::~TQXNetChanges() { Clear(); }

// Discards the waiting changes without applying them. exchange(0) hands back exactly this queue's
// share of the pool's total and resets it in one step.
void TQXNetChanges::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  pool_.pending_ -= count_.exchange(0);
}

void TQXNetChanges::Enqueue(std::unique_ptr<TQXCustomNetChange> change) {
  change->SetOwner(this);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(change));
  ++count_;
  ++pool_.pending_;
}

int32_t TQXNetChanges::Submit(std::unique_ptr<TQXCustomNetChange> change) {
  return pool_.SubmitChange(index_, std::move(change));
}

int32_t TQXNetChanges::SubmitLocked(const TNetCalcInstances& instances, std::unique_ptr<TQXCustomNetChange> change) {
  // The in-use test and the change happen under both locks: no client state can bind the
  // network (that happens under the pool's shared lock) between the test and the change.
  change->SetOwner(this);
  const uint8_t how = change->How();
  // 0 and 1 change the engine only, 2 and 3 also keep the change in its file; on a network in use
  // 0 and 2 are refused, 1 and 3 wait. Larger values do nothing and report 0.
  if (how > 3) return 0;
  if (NetInUse(instances, &network_, -1)) {
    if (how == 0 || how == 2) throw ENetInUse(index_ + 1);
    // The 0 returned after this means only that the change was accepted; an error of the later
    // Apply() reaches the log, not the submitter.
    Enqueue(std::move(change));
    return 0;
  }
  return change->Apply();
}

void TQXNetChanges::ApplyAll() noexcept {
  std::vector<std::unique_ptr<TQXCustomNetChange>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap keeps the mutex held only briefly, so engine calls and file writes do not block
    // Enqueue. The counters drop here already: a pending_ of zero does not mean that the changes
    // have been applied.
    pending.swap(queue_);
    pool_.pending_ -= count_.exchange(0);
  }
  for (auto& change : pending) {
    // Whatever a change does, the others still get their turn and nothing leaves this function:
    // it runs on the thread that releases a client state, which may be the garbage collector.
    try {
      const int32_t result = change->Apply();
      // An engine error arrives as a code, a failed Persist as an exception; both end as a warning
      // and the change is not queued again.
      if (result != 0)
        LogWarning(GlobalLog(), "Queued change of network " + std::to_string(index_ + 1) + " failed: " +
                                    change->Describe() + " = " + std::to_string(result) + " (" +
                                    TQXnetBase::ErrorMsg(result) + ")");
    } catch (const std::exception& e) {
      LogWarning(GlobalLog(), "Queued change of network " + std::to_string(index_ + 1) + " failed: " +
                                  change->Describe() + " : " + e.what());
    } catch (...) {
      LogWarning(GlobalLog(), "Queued change of network " + std::to_string(index_ + 1) + " failed: " +
                                  change->Describe());
    }
  }
}

}  // namespace qx
