/*
 * Fills a fresh set of slots with networks, optimum weights, change queues and POI lists, then
 * exchanges it for the running set as a whole. Build does the slow work without the pool lock:
 * BuildNet loads the networks in turn, then the POI lists are snapped to them, then ignored links
 * are marked. LoadAll and Reload swap the result in under the exclusive lock and free the old set
 * after releasing it. Reload, SubmitChange and ApplyPendingExcept lock the route-calculation
 * instances before the pool, so what NetInUse answers stays true while they act.
 */
#include "server/qxnets.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <utility>

#include "engine/qxcalc.h"
#include "gis/qxgiswriter.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "engine/qxmain2.h"
#include "server/qxnetchanges.h"

namespace qx {

// ---------------------------------------------------------------- in-use test

TNetCalcInstances LockNetCalcInstances(mw::TServiceDefinition* definition) {
  // The emplaced object holds the list lock for as long as the returned optional lives, so callers
  // keep it in a local until their work on the networks is done.
  TNetCalcInstances instances;
  if (definition != nullptr) instances.emplace(*definition);
  return instances;
}

TNetCalcInstances LockNetCalcInstances(mw::TServer* server) {
  return LockNetCalcInstances(server != nullptr ? server->FindService(kNetCalcServiceName) : nullptr);
}

TNetCalcInstances TQXNets::LockNetCalcInstances() {
  mw::TServiceDefinition* def = netCalc_.load();
  // Looked up on first need and then remembered. While the service is not registered the result
  // stays null and the next call looks again.
  if (def == nullptr && server_ != nullptr) {
    def = server_->FindService(kNetCalcServiceName);
    netCalc_ = def;
  }
  // The qualification is needed: inside the class the member of the same name hides the free
  // functions.
  return qx::LockNetCalcInstances(def);
}

bool NetInUse(const TNetCalcInstances& instances, const TQXnetBase* net, int32_t exceptStateId) {
  if (!instances || net == nullptr) return false;
  for (size_t i = 0; i < instances->Count(); ++i) {
    const mw::TService* s = (*instances)[i];
    const int32_t state = s->StateId();
    // -1 marks an instance without a client state, so passing -1 as exceptStateId exempts nobody.
    if (state == -1 || state == exceptStateId) continue;
    // The cast goes sideways from the middleware's service class to the binding interface; an
    // instance that does not implement it yields null and does not count as a user.
    const auto* binding = dynamic_cast<const TQXNetCalcBinding*>(s);
    if (binding != nullptr && binding->BoundNetwork() == net) return true;
  }
  return false;
}

ENetInUse::ENetInUse(int32_t netNumber)
    : std::runtime_error("Net " + std::to_string(netNumber) + " is currently in use. Please try later!") {}

// ---------------------------------------------------------------- pool lock

void TQXPoolLock::lock() {
  std::unique_lock<std::mutex> l(mutex_);
  // Announced before waiting, because lock_shared holds new readers back as soon as this count is
  // above zero. The readers already inside then drain and the writer gets its turn.
  ++writersWaiting_;
  changed_.wait(l, [this] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void TQXPoolLock::unlock() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    writer_ = false;
  }
  // Wakes readers and writers alike; each tests its own condition again, so if another writer is
  // waiting the readers go back to sleep and that writer goes first.
  changed_.notify_all();
}

int32_t TQXPoolLock::WritersWaiting() {
  std::lock_guard<std::mutex> l(mutex_);
  return writersWaiting_;
}

void TQXPoolLock::lock_shared() {
  std::unique_lock<std::mutex> l(mutex_);
  // This is why a thread must not take the lock twice: with a writer waiting, the second call
  // would wait for that writer, which itself waits for the thread's first hold to end.
  changed_.wait(l, [this] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}

void TQXPoolLock::unlock_shared() {
  bool last;
  {
    std::lock_guard<std::mutex> l(mutex_);
    last = --readers_ == 0;
  }
  // Readers never wait for other readers, so a wake-up matters only when the count reaches zero
  // and a writer may enter.
  if (last) changed_.notify_all();
}

// ---------------------------------------------------------------- text files

namespace {

// Going through u8string makes the path class read the bytes as UTF-8 instead of the platform's
// narrow encoding, which may differ.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Blank-separated words of a line (a CR at its end is no part of the last word).
std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into the caller's line and are valid only until it changes. Bytes up to
  // the blank separate words, so "12<tab>512<CR>" gives "12" and "512"; the unsigned cast keeps
  // bytes from 128 up, as in UTF-8 text, inside words.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ') ++i;
    const size_t start = i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ParseInt(std::string_view text, int32_t& value) {
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" fails, as do an empty text and a number beyond 32 bits.
  // After a failure such as "12a", value may already hold the 12, so callers must not rely on it.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Reads "<link> <number>" lines and hands each pair on; stops at the first non-zero result.
// A line whose numbers cannot be read raises, naming the file and the line.
template <typename F>
int32_t ReadPairs(const std::string& fileName, bool integerValue, F apply) {
  std::ifstream f(PathOf(fileName), std::ios::binary);
  if (!f) throw std::runtime_error("Cannot open " + fileName);
  std::string line;
  int32_t lineNo = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    const auto words = Words(line);
    // Blank lines are skipped but still counted, so the number in an error message matches the
    // line in an editor.
    if (words.empty()) continue;
    int32_t link = 0;
    double value = 0;
    // Words after the second are ignored.
    bool ok = words.size() >= 2 && ParseInt(words[0], link);
    if (ok && integerValue) {
      int32_t code = 0;
      ok = ParseInt(words[1], code);
      value = code;
    } else if (ok) {
      ok = GISTryStrToFloat(words[1], value);
    }
    if (!ok) throw std::runtime_error("Invalid number in line " + std::to_string(lineNo) + " of " + fileName);
    const int32_t result = apply(link, value);
    // Lines before the refused one have already been applied and stay applied.
    if (result != 0) return result;
  }
  // Reaching the end of the file also ends the loop; bad() singles out a real read error, which
  // would otherwise pass for a short file.
  if (f.bad()) throw std::runtime_error("Cannot read " + fileName);
  return 0;
}

std::string NetFile(const TQXnetBase& net, const char* name) { return WithTrailingDelimiter(net.Directory()) + name; }

}  // namespace

int32_t TQXNets::ReadLinkSpeeds(const std::string& fileName, TQXnetBase& net) {
  return ReadPairs(fileName, false,
                   [&](int32_t link, double v) { return net.SetLinkSpeed(link, static_cast<float>(v)); });
}

int32_t TQXNets::ReadLinkTimes(const std::string& fileName, TQXnetBase& net) {
  return ReadPairs(fileName, false,
                   [&](int32_t link, double v) { return net.SetLinkTime(link, static_cast<float>(v)); });
}

int32_t TQXNets::ReadLinkCloses(const std::string& fileName, TQXnetBase& net) {
  return ReadPairs(fileName, true, [&](int32_t link, double v) {
    // Exact, since ReadPairs made the double from a 32-bit integer. Without the range test below,
    // 70000 would be cut to 4464 and passed on as a different code.
    const int32_t code = static_cast<int32_t>(v);
    // The engine takes the code as a 16-bit value; anything else is no open status.
    if (code < INT16_MIN || code > INT16_MAX) return static_cast<int32_t>(err::OutOfBounds);
    return net.CloseLink(link, static_cast<int16_t>(code));
  });
}

void TQXNets::ReadSpecialTimes(TQXnetBase& net) {
  // Returning 0 keeps ReadPairs going whatever the engine says about a link. A missing file or an
  // unreadable number still raises.
  ReadPairs(NetFile(net, "specialtime.txt"), false, [&](int32_t link, double v) {
    net.SetLinkTime(link, static_cast<float>(v));
    return 0;
  });
}

void TQXNets::ReadIgnoreLinks(TQXnetBase& net, bool externalIds, int32_t mode) {
  const std::string fileName = NetFile(net, "ignorelinks.txt");
  std::ifstream f(PathOf(fileName), std::ios::binary);
  if (!f) throw std::runtime_error("Reading from ignorelinks.txt failed");
  std::string line;
  while (std::getline(f, line)) {
    // The file is opened in binary mode, so a CR can remain. Nothing else is trimmed: the whole
    // line is the external ID or the number, and in number form a blank line raises.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int32_t link = 0;
    if (externalIds) {
      link = net.ExternIDfindIndex(line);
      if (link <= 0) throw std::runtime_error("Reading from ignorelinks.txt failed");
    } else if (!ParseInt(line, link)) {
      throw std::runtime_error("Reading from ignorelinks.txt failed");
    }
    if (!net.CheckLink(link)) throw std::runtime_error("Reading from ignorelinks.txt failed");
    net.Coordinate2LocationIgnoreSet(link);
    // Mode 3 also closes the link in both directions, besides leaving it out of the coordinate
    // search.
    if (mode == 3) net.CloseLink(link, 1536);
  }
  if (f.bad()) throw std::runtime_error("Reading from ignorelinks.txt failed");
}

void TQXNets::ReadPOIList(const std::string& fileName, TQXnetBase& net, int32_t netIndex, TQXPOIList& list) {
  std::ifstream f(PathOf(fileName), std::ios::binary);
  if (!f) throw std::runtime_error("Cannot open " + fileName);
  list.network = netIndex;
  list.points.clear();
  list.points.reserve(100);
  std::string line;
  std::vector<std::string> fields;
  int32_t lineNo = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SplitCommaText(line, fields);
    if (fields.size() < 2)
      throw std::runtime_error("Line " + std::to_string(lineNo) + " of " + fileName + " holds fewer than two fields");
    TQXPOI p;
    p.x = GISStrToFloat(fields[0]);
    p.y = GISStrToFloat(fields[1]);
    int32_t node = 0, link = 0, side = 0;
    double distance = 0, percent = 0, sx = 0, sy = 0;
    const int32_t r1 = net.Coordinate2Node(p.x, p.y, node, distance);
    const int32_t r2 = net.Coordinate2Location(p.x, p.y, link, percent, side, distance, sx, sy);
    // Keeps the position off the exact ends of the link: 0 becomes 0.00001 and 1 becomes 0.99999.
    if (percent == 0) percent = 0.00001;
    if (percent == 1) percent = 0.99999;
    // Both searches must succeed; otherwise node, link and percent all keep their zeros while the
    // point itself stays in the list with its coordinates and text.
    if (r1 == 0 && r2 == 0) {
      p.node = node;
      p.link = link;
      p.percent = percent;
    }
    if (fields.size() >= 3) p.text = fields[2];
    int32_t d = 0;
    // The reset matters because a text such as "1x" fails but may already have put 1 into d.
    if (fields.size() > 3 && !ParseInt(fields[3], d)) d = 0;
    // The fourth field chooses the side that counts as forward: with 1, side 0 gives 1 and side 1
    // gives -1; with 2 the signs are swapped. Any other field value or side leaves 0.
    if (d == 1) p.direction = side == 0 ? 1 : (side == 1 ? -1 : 0);
    else if (d == 2) p.direction = side == 1 ? 1 : (side == 0 ? -1 : 0);
    list.points.push_back(std::move(p));
  }
  if (f.bad()) throw std::runtime_error("Cannot read " + fileName);
  list.points.shrink_to_fit();
}

// ---------------------------------------------------------------- pool

TQXNets::TQXNets(const TQXConfigurations& configurations) : configurations_(configurations) {}

TQXNets::~TQXNets() { Clear(); }

// Takes no lock, so no other thread may be using the pool.
void TQXNets::Clear() {
  // Queues first: they refer to their networks.
  slots_.changes.clear();
  slots_.poiLists.clear();
  slots_.nets.clear();
  slots_.alphas.clear();
}

// The pointer is good only while the caller holds the pool lock, because a reload frees the
// networks it replaces.
TQXnetBase* TQXNets::Net(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return slots_.nets[static_cast<size_t>(index)].get();
}

TQXNetChanges* TQXNets::Changes(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(slots_.changes.size())) return nullptr;
  return slots_.changes[static_cast<size_t>(index)].get();
}

double TQXNets::Alpha(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(slots_.alphas.size())) return 1.0;
  return slots_.alphas[static_cast<size_t>(index)];
}

void TQXNets::SetAlpha(int32_t index, double value) {
  // Taken before the bounds test, so a reload cannot change the size between test and write. The
  // caller must not hold the pool lock already.
  auto exclusive = LockExclusive();
  if (index < 0 || index >= static_cast<int32_t>(slots_.alphas.size())) throw std::out_of_range("Index out of range.");
  slots_.alphas[static_cast<size_t>(index)] = value;
}

void TQXNets::POIList(int32_t index, TQXPOIList& list) const {
  if (index < 0 || index >= POIListCount()) throw std::out_of_range("Index out of range.");
  list = slots_.poiLists[static_cast<size_t>(index)];
}

namespace {
[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }
}  // namespace

void TQXNets::BuildNet(int32_t i, TSlots& out, TQXcalc& calc) {
  const TQXConfiguration& c = *configurations_.Net(i);
  const std::string n = std::to_string(i + 1);
  auto& slot = out.nets[static_cast<size_t>(i)];
  slot = std::make_unique<TQXnetBase>();
  TQXnetBase& net = *slot;
  // 255 means not configured and leaves the engine's own setting. These settings are made before
  // NWload runs.
  if (c.Coord != 255) net.SetCoord(c.Coord);
  net.SetCoord3Cache(c.Coord3);
  net.SetCoordinateWindow(c.CoordinateWindow);
  net.SetGISFormat(c.GISFormat);
  net.SetDirectory(c.Path);
  net.SetEncryptionKey(c.Key);
  net.SetEpsg(c.EPSG);
  net.SetTurnmode(c.Turn);
  if (c.Unit != 255) net.SetUnits(c.Unit);

  int32_t r = net.NWload();
  // The loader's reason (a missing or damaged file, an interrupted build) tells the operator what to mend.
  if (r != 0)
    Fail("Load of network " + n + " unsuccessful. Errorcode=" + std::to_string(r) +
         (net.LastLoadError().empty() ? std::string() : " (" + net.LastLoadError() + ")"));
  net.SetMode(c.Mode);
  for (int k = 0; k < 32; ++k) net.SetSpeed(static_cast<int16_t>(k), static_cast<float>(c.Speed(k)));
  if (net.AttributeLoad(c.UseOneWay) != 0) Fail("Loading attributes for network " + n + " unsuccessful.");
  for (int k = 1; k <= 99; ++k) {
    if (c.RoadFileID(k) && net.RoadFileOpen(k, c.RoadFileCached(k)) != 0)
      Fail("Load of roadname file " + std::to_string(k) + " unsuccessful.");
  }
  if (c.Time) {
    // Whatever goes wrong inside, the operator gets the one message that names the network.
    try {
      ReadSpecialTimes(net);
    } catch (...) {
      Fail("specialtime.txt for network " + n + " not existing or accessible.");
    }
  }
  // Each of the six limits is loaded as plain values (1), as a bit pattern (2) or not at all.
  for (int k = 1; k <= 6; ++k) {
    if (c.Limit(k) == 1 && net.LimitLoad(k, k) != 0)
      Fail("Loading limits " + std::to_string(k) + " for network " + n + " unsuccessful.");
    if (c.Limit(k) == 2 && net.LimitBitPatternLoad(k, k) != 0)
      Fail("Loading bitpattern limits " + std::to_string(k) + " for network " + n + " unsuccessful.");
  }
  const std::string folder = WithTrailingDelimiter(c.Path);
  std::error_code ec;
  // A missing change file is normal and skipped; the error_code form keeps exists() from raising.
  // A file that is there must apply completely, or the load fails. Coming after specialtime.txt,
  // persisted times are applied last.
  if (c.PersistedSpeeds && std::filesystem::exists(PathOf(folder + "linkspeed.txt"), ec) &&
      ReadLinkSpeeds(folder + "linkspeed.txt", net) != 0)
    Fail("Errors when loading persisted link speeds from file " + folder + "linkspeed.txt");
  if (c.PersistedTimes && std::filesystem::exists(PathOf(folder + "linktime.txt"), ec) &&
      ReadLinkTimes(folder + "linktime.txt", net) != 0)
    Fail("Errors when loading persisted link times from file " + folder + "linktime.txt");
  if (c.PersistedClose && std::filesystem::exists(PathOf(folder + "linkclose.txt"), ec) &&
      ReadLinkCloses(folder + "linkclose.txt", net) != 0)
    Fail("Errors when loading persisted link closes from file " + folder + "linkclose.txt");
  if (c.ExternIDOpen == 2 && net.externIDopen(true) != 0) Fail("ExternIDopen for network " + n + " unsuccessful.");
  if (c.ExternIDOpen == 1 && net.externIDopen(false) != 0)
    Fail("ExternIDopen (non cached) for network " + n + " unsuccessful.");
  if (c.Turn) {
    try {
      net.TurnRestrictionsLoad(folder + "turn.txt");
    } catch (...) {
      Fail("Loading turn.txt for network " + n + " unsuccessful.");
    }
  }
  if (c.SwapOneWay) net.SwapOneWay();
  if (c.HierarchyEnable && net.hierarchyload() != 0) Fail("HierarchyLoad for network " + n + " unsuccessful.");
  // The queue keeps a reference to the network. That stays valid when slot sets are swapped,
  // because the vectors exchange pointers and the network itself does not move.
  out.changes[static_cast<size_t>(i)] = std::make_unique<TQXNetChanges>(*this, net, i);
  // Done last, so the weight is computed on the network with its speeds, closes and restrictions
  // in place. The calculator stays bound to it until the next SetNet.
  calc.SetNet(&net);
  calc.SetFastest();
  out.alphas[static_cast<size_t>(i)] = calc.OptimumAlpha();
}

void TQXNets::Build(TSlots& out) {
  const size_t slots = static_cast<size_t>(std::max(0, configurations_.Netmax));
  // There may be more slots than networks: with Netmax 5 and two configured networks, three slots
  // stay null with weight 1.0. A negative Netmax counts as 0.
  out.nets.resize(std::max(slots, static_cast<size_t>(configurations_.NetCount())));
  out.alphas.assign(out.nets.size(), 1.0);
  out.changes.resize(out.nets.size());
  {
    // Declared after `out` is filled and freed before it: it is bound to one of its networks.
    TQXcalc calc;
    for (int32_t i = 0; i < configurations_.NetCount(); ++i) BuildNet(i, out, calc);
    // Unbound before the calculator is destroyed at the end of the block.
    calc.SetNet(nullptr);
  }
  out.poiLists.resize(static_cast<size_t>(configurations_.POIListCount()));
  for (int32_t j = 0; j < configurations_.POIListCount(); ++j) {
    try {
      const TQXPOIListConfiguration& l = *configurations_.POIList(j);
      // The configuration counts networks from 1; a 0 becomes -1 and is rejected below, as is the
      // number of an empty slot.
      const int32_t index = l.Net - 1;
      TQXnetBase* net = index >= 0 && index < static_cast<int32_t>(out.nets.size())
                            ? out.nets[static_cast<size_t>(index)].get()
                            : nullptr;
      if (net == nullptr) Fail("Network index " + std::to_string(l.Net) + " is invalid");
      ReadPOIList(l.File, *net, index, out.poiLists[static_cast<size_t>(j)]);
    } catch (...) {
      Fail("Loading POI list " + std::to_string(j + 1) + " unsuccessful.");
    }
  }
  // Runs after the POI lists, so their points were snapped before any link was marked as ignored.
  for (int32_t i = 0; i < configurations_.NetCount(); ++i) {
    const TQXConfiguration& c = *configurations_.Net(i);
    if (c.IgnoreLinks == 0) continue;
    TQXnetBase& net = *out.nets[static_cast<size_t>(i)];
    ReadIgnoreLinks(net, c.IgnoreLinksExternalID, c.IgnoreLinks);
    // Modes 2 and 3 both pass 2; what sets 3 apart is the closing done in ReadIgnoreLinks.
    net.Coordinate2NodeIgnoreUpdate(c.IgnoreLinks == 1 ? 1 : 2);
  }
}

void TQXNets::LoadAll() {
  std::lock_guard<std::mutex> reload(reloadMutex_);
  TSlots built;
  Build(built);
  auto exclusive = LockExclusive();
  std::swap(slots_, built);
  // Released before the old networks are freed, so requests need not wait for that.
  exclusive.unlock();
  // `built` now holds the previous networks (none at start-up); they go with it.
  for (auto& q : built.changes) q.reset();
}

void TQXNets::CheckNoneInUse(const TNetCalcInstances& instances) const {
  for (int32_t i = 0; i < Count(); ++i) {
    // An empty slot gives a null network, which NetInUse reports as not in use. The message counts
    // from 1.
    if (NetInUse(instances, Net(i), -1)) throw ENetInUse(i + 1);
  }
}

void TQXNets::Reload() {
  std::lock_guard<std::mutex> reload(reloadMutex_);
  {
    // Refuse early, before the long build, when a state is bound right now.
    TNetCalcInstances instances = LockNetCalcInstances();
    auto exclusive = LockExclusive();
    CheckNoneInUse(instances);
  }
  TSlots built;
  Build(built);  // beside the running networks; a failure leaves them untouched
  {
    // A state may have been bound while the new networks were built: test again under both
    // locks, which keep any state from binding until the swap is done.
    TNetCalcInstances instances = LockNetCalcInstances();
    auto exclusive = LockExclusive();
    CheckNoneInUse(instances);
    std::swap(slots_, built);
  }
  // Both locks are free again here; the old queues go before the networks they refer to.
  for (auto& q : built.changes) q.reset();
}

int32_t TQXNets::SubmitChange(int32_t index, std::unique_ptr<TQXCustomNetChange> change) {
  // Both locks are held until SubmitLocked returns, so its in-use test and the change form one
  // step.
  TNetCalcInstances instances = LockNetCalcInstances();
  auto exclusive = LockExclusive();
  TQXNetChanges* q = Changes(index);
  if (q == nullptr || Net(index) == nullptr) throw std::runtime_error("Network not found.");
  return q->SubmitLocked(instances, std::move(change));
}

void TQXNets::ApplyPendingExcept(int32_t stateId) noexcept {
  try {
    TNetCalcInstances instances = LockNetCalcInstances();
    auto exclusive = LockExclusive();
    for (int32_t i = 0; i < Count(); ++i) {
      TQXNetChanges* q = Changes(i);
      // stateId lets a state that is being released not count as a user of its network. Networks
      // still used by others keep their queues for a later call.
      if (q != nullptr && q->Count() > 0 && !NetInUse(instances, Net(i), stateId)) q->ApplyAll();
    }
  } catch (const std::exception& e) {
    LogWarning(GlobalLog(), std::string("Applying queued network changes failed: ") + e.what());
  } catch (...) {
    LogWarning(GlobalLog(), "Applying queued network changes failed.");
  }
}

}  // namespace qx
