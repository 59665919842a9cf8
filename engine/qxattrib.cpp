// Link attributes, vehicle limits, road hierarchy and the run-time link changes.
#include <algorithm>
#include <cmath>
#include <new>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx {

namespace nf = netformat;
namespace attr = netformat::attribute;

namespace {
// Kilometres in a mile. Link times are worked out as length / speed * 60 and divided by this when
// the network is in miles: 10 km at 50 km/h takes 12 minutes, at 50 mph 12 / 1.609344, about 7.46.
constexpr float kMile = 1.609344f;

// Reads a per-link file of exactly `bytes` bytes whole; false on any read error and for any other
// size, which means the file belongs to another network (an older core) or is damaged.
bool ReadLinkFile(const std::string& path, void* buffer, int64_t bytes) {
  platform::ReadFile f;
  if (!f.Open(path)) return false;
  const int64_t size = f.Size();
  // A negative size, which LoadLimit treats as a failed read, is caught by this comparison as
  // well.
  if (size != bytes) return false;
  return bytes == 0 || f.ReadExactAt(0, buffer, static_cast<size_t>(bytes));
}

// Fires a progress event per mille, as Round(i / n * 1000) changes, with Round(permille / 10).
struct PermilleProgress {
  // Held by reference, so the handler must outlive this object; both users keep it as a local
  // beside the loop.
  const TProgressEvent1& event;
  TObject* sender;
  // No real per mille is -1, so the first step fires even when it rounds to 0.
  int64_t last = -1;
  // The handler gets a percentage, yet is called up to about a thousand times: 31 and 34 per mille
  // both report 3. n must not be 0, which holds because the callers step only inside loops from 1
  // to n.
  void Step(int64_t i, int64_t n) {
    if (!event) return;
    const int64_t permille = static_cast<int64_t>(nf::RoundHalfEven(static_cast<double>(i) / n * 1000));
    if (permille == last) return;
    last = permille;
    event(sender, static_cast<uint8_t>(nf::RoundHalfEven(static_cast<double>(permille) / 10)));
  }
};
}  // namespace

// ---------------------------------------------------------------- helpers

int32_t* TQXnetBase::EntryAt(int32_t node, int32_t link) {
  // The slots of a node run from firstSlot_[node] up to, not including, firstSlot_[node + 1]. An
  // entry's magnitude is the link number and a negative sign means the link is closed when leaving
  // from this node. The first match is returned, null when the link does not touch the node.
  if (node < 1 || node > nodeMax_) return nullptr;
  for (int64_t s = firstSlot_[static_cast<size_t>(node)]; s < firstSlot_[static_cast<size_t>(node) + 1]; ++s)
    if (std::abs(adj_[static_cast<size_t>(s)]) == link) return &adj_[static_cast<size_t>(s)];
  return nullptr;
}

const int32_t* TQXnetBase::EntryAt(int32_t node, int32_t link) const {
  return const_cast<TQXnetBase*>(this)->EntryAt(node, link);
}

// MaxSpeed reads 0 as "not computed yet", so storing 0 makes its next call scan the links again.
// Call this under the exclusive lock after each change of time_.
void TQXnetBase::ResetSpeedCaches() {
  ResetCalcLinkCostCaches();
  maxSpeed_.store(0.0, std::memory_order_release);
}

// ---------------------------------------------------------------- speeds and attributes

void TQXnetBase::SetSpeed(int16_t cls, float speed) {
  // A refused value is dropped without notice. The lower bound of 1 also keeps the division in
  // AttributeLoad away from 0. The new speed reaches the link times only when AttributeLoad runs
  // again.
  if (cls < 0 || cls > 31 || !std::isfinite(speed) || !(speed >= 1.0f)) return;
  speeds_[mode_][cls] = speed;
}

float TQXnetBase::Speed(int32_t mode, int32_t cls) const {
  // The code comes back as a float, -30; a speed accepted by SetSpeed is at least 1, so the sign
  // tells them apart.
  if (mode < 1 || mode > 4 || cls < 0 || cls > 31) return err::OutOfBounds;
  return speeds_[mode][cls];
}

// Rebuilds all link times and direction signs from the attribute file for the current mode, so
// earlier CloseLink, SwapOneWay, SetLinkSpeed and SetLinkTime changes are lost. The roundabout,
// no-distance, U-turn and snapping sets only gain links here; a bit set before stays set.
int32_t TQXnetBase::AttributeLoad(bool useOneWay) {
  if (!loaded_) return err::NotLoaded;
  const std::string path = directory_ + nf::kAttributeFile;
  if (!platform::FileExists(path)) return err::LoadFailed;
  try {
    // The whole file is read and checked before anything changes.
    BigVector<uint16_t> words(static_cast<size_t>(linkMax_));
    if (!ReadLinkFile(path, words.data(), 2 * static_cast<int64_t>(linkMax_))) return err::LoadFailed;
    T32EnCoder coder(encryptionKey_);
    coder.CodeBlock16(words.data(), words.size());

    // The new signs, times and sets are built aside (the progress handler may query the network)
    // and swapped in at the end under the exclusive lock.
    BigVector<int32_t> adj(adj_.size());
    // Starting from positive entries opens every link in both directions; the loop below then
    // closes what the file says.
    for (size_t i = 0; i < adj.size(); ++i) adj[i] = std::abs(adj_[i]);
    BigVector<float> time(time_.size());
    // Links count from 1, so the loop never fills element 0, but the whole array is copied back at
    // the end.
    time[0] = time_[0];
    TBitSet roundabout, noDistance, noUTurnFrom, noUTurnTo;
    {
      // The lock ends with this block. If it were held during the loop, a progress handler that
      // queries the network would lock the same mutex twice on one thread, which std::shared_mutex
      // does not allow.
      std::shared_lock<std::shared_mutex> lock(netLock_);
      roundabout = roundabout_;
      noDistance = noDistance_;
      noUTurnFrom = noUTurnFrom_;
      noUTurnTo = noUTurnTo_;
    }
    std::vector<int32_t> ignored;
    auto entry = [&](int32_t node, int32_t link) -> int32_t& {
      int64_t s = firstSlot_[static_cast<size_t>(node)];
      while (std::abs(adj[static_cast<size_t>(s)]) != link) ++s;  // the adjacency was checked at load
      return adj[static_cast<size_t>(s)];
    };
    PermilleProgress progress{OnAttributeLoadProgress, this};
    if (OnAttributeLoadProgress) OnAttributeLoadProgress(this, 0);
    const float* speed = speeds_[mode_];
    const uint16_t closed = attr::ClosedInMode(mode_);
    for (int32_t l = 1; l <= linkMax_; ++l) {
      const uint16_t w = words[static_cast<size_t>(l) - 1];
      float t = length_[l] / speed[w & attr::kSpeedClass] * 60.0f;
      if (units_ == Miles) t /= kMile;
      time[l] = t;
      const int32_t from = ends_[static_cast<size_t>(l)].from, to = ends_[static_cast<size_t>(l)].to;
      if (from != 0) {
        // Closes the link for the whole mode, whatever useOneWay says. Every slot is visited,
        // because a link that starts and ends at one node can have two entries there and entry()
        // finds only the first.
        if (w & closed) {
          for (int32_t node : {to, from})
            for (int64_t s = firstSlot_[static_cast<size_t>(node)]; s < firstSlot_[static_cast<size_t>(node) + 1]; ++s)
              if (adj[static_cast<size_t>(s)] == l) adj[static_cast<size_t>(s)] = -l;
        }
        // Travel against the direction leaves from the to node, so that entry turns negative;
        // travel along it leaves from the from node. Assigning -l rather than flipping the sign
        // keeps a link closed that the mode has closed already.
        if (useOneWay && from != to) {
          if (w & attr::kClosedAgainstDirection) entry(to, l) = -l;
          if (w & attr::kClosedAlongDirection) entry(from, l) = -l;
        }
        if (w & attr::kRoundabout) roundabout.Set(l);
        if (w & attr::kNoDistance) noDistance.Set(l);
        // The U-turn sets exist in turn mode only.
        if (w & attr::kNoUTurnAtFrom) noUTurnFrom.Set(l);
        if (w & attr::kNoUTurnAtTo) noUTurnTo.Set(l);
        if (w & attr::kNoSnapping) ignored.push_back(l);
      }
      progress.Step(l, linkMax_);
    }
    {
      std::unique_lock<std::shared_mutex> lock(netLock_);
      // Copied in place: the arrays keep their addresses for whoever holds them.
      std::copy(adj.begin(), adj.end(), adj_.begin());
      std::copy(time.begin(), time.end(), time_.begin());
      // The methods here that change signs or times all make this call while they hold the
      // exclusive lock; a new one that changes either must do the same.
      DropSearchGraph();
      roundabout_ = std::move(roundabout);
      noDistance_ = std::move(noDistance);
      noUTurnFrom_ = std::move(noUTurnFrom);
      noUTurnTo_ = std::move(noUTurnTo);
      // Only a network with a spatial index has the set of links left out of snapping.
      if (!locationIgnore_.Empty())
        for (int32_t l : ignored) locationIgnore_.Set(l);
      ResetSpeedCaches();
    }
    // The last report is 0, not 100, so a handler can take it as the end and clear its display.
    if (OnAttributeLoadProgress) OnAttributeLoadProgress(this, 0);
    return err::NoError;
  } catch (const std::bad_alloc&) {
    return err::General;
  } catch (...) {
    return err::General;
  }
}

// ---------------------------------------------------------------- limits and hierarchy

int32_t TQXnetBase::LimitLoad(int32_t number, int32_t slot) { return LoadLimit(number, slot, false); }
int32_t TQXnetBase::LimitBitPatternLoad(int32_t number, int32_t slot) { return LoadLimit(number, slot, true); }

// File number and slot are independent: file 3 may be loaded into slot 1. A bad file leaves the
// slot as it was, since nothing is stored before the read has succeeded.
int32_t TQXnetBase::LoadLimit(int32_t number, int32_t slot, bool bitPattern) {
  if (!loaded_) return err::NotLoaded;
  if (number < 1 || number > nf::kLimitSlots || slot < 1 || slot > nf::kLimitSlots) return err::OutOfBounds;
  try {
    platform::ReadFile f;
    if (!f.Open(directory_ + nf::LimitFileName(number))) return err::LoadFailed;
    const int64_t size = f.Size();
    if (size < 0) return err::LoadFailed;
    if (size != linkMax_) return err::LimitFileSize;
    // One element more than there are links, so a link number indexes its value directly; element
    // 0 is padding.
    BigVector<uint8_t> values(static_cast<size_t>(linkMax_) + 1);
    values[0] = 0;
    if (!f.ReadExactAt(0, values.data() + 1, static_cast<size_t>(linkMax_))) return err::LoadFailed;
    T32EnCoder coder(encryptionKey_);
    coder.CodeBlock8(values.data() + 1, static_cast<size_t>(linkMax_));
    std::unique_lock<std::shared_mutex> lock(netLock_);
    // The slot's former array ends up in values, which was declared before the lock and is
    // therefore freed after the lock is released.
    limits_[static_cast<size_t>(slot) - 1].swap(values);
    limitBitPattern_[static_cast<size_t>(slot) - 1] = bitPattern;
    // Counts the filled slots from the first up to the first gap: with slots 1, 2 and 4 loaded the
    // count is 2, and loading slot 3 raises it to 4.
    limitCount_ = 0;
    while (limitCount_ < nf::kLimitSlots && !limits_[static_cast<size_t>(limitCount_)].empty()) ++limitCount_;
    return err::NoError;
  } catch (const std::bad_alloc&) {
    return err::General;
  } catch (...) {
    return err::General;
  }
}

bool TQXnetBase::LimitIsBitPattern(int32_t slot) const {
  return slot >= 1 && slot <= nf::kLimitSlots && limitBitPattern_[static_cast<size_t>(slot) - 1];
}

// Points into the slot itself and is indexed by link number from 1. Loading that slot again
// replaces the array, so the pointer must not be kept or used across such a load.
const uint8_t* TQXnetBase::LimitValues(int32_t slot) const {
  if (slot < 1 || slot > nf::kLimitSlots || limits_[static_cast<size_t>(slot) - 1].empty()) return nullptr;
  return limits_[static_cast<size_t>(slot) - 1].data();
}

int32_t TQXnetBase::hierarchyload() {
  if (!loaded_) return err::NotLoaded;
  const std::string path = directory_ + nf::kHierarchyFile;
  if (!platform::FileExists(path)) return err::LoadFailed;
  try {
    BigVector<uint8_t> levels(static_cast<size_t>(linkMax_) + 1);
    levels[0] = 0;
    if (!ReadLinkFile(path, levels.data() + 1, linkMax_)) return err::LoadFailed;
    if (OnAttributeLoadProgress) OnAttributeLoadProgress(this, 0);
    T32EnCoder coder(encryptionKey_);
    PermilleProgress progress{OnAttributeLoadProgress, this};
    // With a handler the bytes go through one at a time so that progress can be reported. Both
    // branches must yield the same levels, which needs one coder for the whole file, carrying on
    // from call to call.
    if (OnAttributeLoadProgress) {
      for (int32_t l = 1; l <= linkMax_; ++l) {
        coder.CodeBlock8(&levels[static_cast<size_t>(l)], 1);
        progress.Step(l, linkMax_);
      }
    } else {
      coder.CodeBlock8(levels.data() + 1, static_cast<size_t>(linkMax_));
    }
    {
      std::unique_lock<std::shared_mutex> lock(netLock_);
      hierarchy_.swap(levels);
    }
    if (OnAttributeLoadProgress) OnAttributeLoadProgress(this, 0);
    return err::NoError;
  } catch (...) {
    return err::General;
  }
}

// ---------------------------------------------------------------- link changes

int32_t TQXnetBase::SwapOneWay() {
  if (!loaded_) return err::NotLoaded;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  DropSearchGraph();
  for (int32_t l = 1; l <= linkMax_; ++l) {
    const int32_t from = ends_[static_cast<size_t>(l)].from, to = ends_[static_cast<size_t>(l)].to;
    if (from == 0) continue;
    int32_t* a = EntryAt(from, l);
    int32_t* b = EntryAt(to, l);
    // Only a link closed at exactly one end changes: entries 7 at from and -7 at to become -7 and
    // 7. Links open or closed both ways stay as they are, and a second call restores the first
    // state.
    if ((*a < 0) != (*b < 0)) {
      *a = -*a;
      *b = -*b;
    }
  }
  return err::NoError;
}

// The code replaces the link's state rather than adding to it: 0 opens both directions, and the
// two flags together close both.
int32_t TQXnetBase::CloseLink(int32_t link, int16_t code) {
  if (!loaded_) return err::NotLoaded;
  constexpr int32_t kBoth = attr::kClosedAgainstDirection | attr::kClosedAlongDirection;
  if (code != 0 && code != attr::kClosedAgainstDirection && code != attr::kClosedAlongDirection && code != kBoth)
    return err::OutOfBounds;
  if (!CheckLink(link)) return err::OutOfBounds;
  const int32_t from = ends_[static_cast<size_t>(link)].from, to = ends_[static_cast<size_t>(link)].to;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  DropSearchGraph();
  auto setAll = [&](int32_t node, bool negative) {
    for (int64_t s = firstSlot_[static_cast<size_t>(node)]; s < firstSlot_[static_cast<size_t>(node) + 1]; ++s)
      if (std::abs(adj_[static_cast<size_t>(s)]) == link) adj_[static_cast<size_t>(s)] = negative ? -link : link;
  };
  // Closing link 7 against its direction stores -7 at its to node and 7 at its from node, so it
  // can be entered only from the from node.
  setAll(to, (code & attr::kClosedAgainstDirection) != 0);
  setAll(from, (code & attr::kClosedAlongDirection) != 0);
  return err::NoError;
}

int32_t TQXnetBase::GetOpenStatus(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  return RawOpenStatus(link);
}

// Reads back the code that CloseLink takes, by looking for the negative entry at each end. It
// neither locks nor checks the link, so the caller does both first, as GetOpenStatus does.
int32_t TQXnetBase::RawOpenStatus(int32_t link) const {
  const int32_t from = ends_[static_cast<size_t>(link)].from, to = ends_[static_cast<size_t>(link)].to;
  int32_t status = 0;
  for (int64_t s = firstSlot_[static_cast<size_t>(to)]; s < firstSlot_[static_cast<size_t>(to) + 1]; ++s)
    if (adj_[static_cast<size_t>(s)] == -link) {
      status = attr::kClosedAgainstDirection;
      break;
    }
  for (int64_t s = firstSlot_[static_cast<size_t>(from)]; s < firstSlot_[static_cast<size_t>(from) + 1]; ++s)
    if (adj_[static_cast<size_t>(s)] == -link) return status + attr::kClosedAlongDirection;
  return status;
}

int32_t TQXnetBase::SetLinkSpeed(int32_t link, float speed) {
  if (!loaded_) return err::NotLoaded;
  // Written as !(speed > 0) and with isfinite so that NaN is refused too; 0 would give an infinite
  // time.
  if (!CheckLink(link) || !std::isfinite(speed) || !(speed > 0)) return err::OutOfBounds;
  float t = length_[link] / speed * 60.0f;
  if (units_ == Miles) t /= kMile;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  time_[link] = t;
  DropSearchGraph();
  ResetSpeedCaches();
  return err::NoError;
}

int32_t TQXnetBase::SetLinkTime(int32_t link, float time) {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link) || !std::isfinite(time)) return err::OutOfBounds;
  // A time of 0 or less is ignored but still answers NoError, so the result does not tell whether
  // the time was stored.
  if (time > 0) {
    std::unique_lock<std::shared_mutex> lock(netLock_);
    time_[link] = time;
    DropSearchGraph();
    ResetSpeedCaches();
  }
  return err::NoError;
}

float TQXnetBase::GetLinkSpeed(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  // The reverse of SetLinkSpeed: length 10 and 12 minutes give 50. Speeds are not stored, so this
  // also reflects a time set by SetLinkTime.
  float v = length_[link] / time_[link] * 60.0f;
  if (units_ == Miles) v /= kMile;
  return v;
}

float TQXnetBase::GetLinkTime(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  return time_[link];
}

// ---------------------------------------------------------------- roundabouts

bool TQXnetBase::Roundabout(int32_t link) const {
  if (!loaded_ || !CheckLink(link)) return false;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  return roundabout_.Get(link);
}

bool TQXnetBase::NoDistanceLink(int32_t link) const {
  if (!loaded_ || !CheckLink(link)) return false;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  return noDistance_.Get(link);
}

bool TQXnetBase::RoundAboutNode(int32_t node) const {
  if (!loaded_ || !CheckNode(node)) return false;
  const int64_t b = firstSlot_[static_cast<size_t>(node)], e = firstSlot_[static_cast<size_t>(node) + 1];
  // With two entries or fewer no other road can meet the ring here, so the node is an ordinary
  // point along it.
  if (e - b <= 2) return false;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  int count = 0;
  for (int64_t s = b; s < e; ++s) count += roundabout_.Get(std::abs(adj_[static_cast<size_t>(s)]));
  // Exactly two ring entries mean the roundabout passes through the node once. Signs are ignored,
  // so the closed direction of a one-way ring link counts as well.
  return count == 2;
}

bool TQXnetBase::RoundAboutExitnode(int32_t node) const {
  if (!loaded_ || !CheckNode(node)) return false;
  const int64_t b = firstSlot_[static_cast<size_t>(node)], e = firstSlot_[static_cast<size_t>(node) + 1];
  if (e - b <= 2) return false;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  int count = 0;
  bool exit = false;
  // Besides the two ring entries, one link outside the ring must be open for leaving. With links 5
  // and 6 on the ring, entries 5, -6, 9 make an exit; 5, -6, -9 do not, as link 9 only leads in.
  for (int64_t s = b; s < e; ++s) {
    const int32_t v = adj_[static_cast<size_t>(s)];
    if (roundabout_.Get(std::abs(v)))
      ++count;
    else if (v > 0)
      exit = true;
  }
  return count == 2 && exit;
}

// ---------------------------------------------------------------- maximum speed

double TQXnetBase::MaxSpeed() const {
  if (!loaded_) return err::NotLoaded;
  // Computed under the shared lock and stored before it is released: a change of times, which
  // clears the cache under the exclusive lock, can never be overwritten by an older result.
  std::shared_lock<std::shared_mutex> lock(netLock_);
  const double cached = maxSpeed_.load(std::memory_order_acquire);
  // Several threads may find 0 and scan at once; they store the same value, because the times
  // cannot change while any of them holds the shared lock.
  if (cached != 0) return cached;
  double best = 0;
  for (int32_t l = 1; l <= linkMax_; ++l) {
    const LinkEnds e = ends_[static_cast<size_t>(l)];
    if (e.from == 0 || !(length_[l] > 0) || !(time_[l] > 0)) continue;
    // Uses the straight line between the ends, not the link's length, and kilometres whatever
    // units_ says.
    const double v = AirDistNodeKm(e.from, e.to) / time_[l];
    if (v > best) best = v;
  }
  // Times are in minutes, so this turns kilometres per minute into km/h: 1 km in 0.5 minutes is 2,
  // then 120.
  best *= 60;
  maxSpeed_.store(best, std::memory_order_release);
  return best;
}

}  // namespace qx
