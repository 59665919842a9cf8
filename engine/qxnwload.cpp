// Loading of the four core files of a network folder. Nothing in the files is trusted: every count,
// size, node and link number is checked before it sizes an allocation or indexes an array, so a
// truncated, corrupted or wrongly keyed folder ends in a result code with nothing loaded.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/qxascii.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxparallel.h"
#include "engine/qxpublish.h"

namespace qx {

namespace {

namespace nf = netformat;

// A file whose contents contradict the format.
struct EBadNetworkFile : std::runtime_error {
  int32_t code;
  explicit EBadNetworkFile(const std::string& what, int32_t c = err::LoadFailed) : std::runtime_error(what), code(c) {}
};

constexpr size_t kChunkWords = size_t(1) << 22;  // 16 MiB per read

void OpenOrThrow(platform::ReadFile& f, const std::string& path) {
  if (!f.Open(path)) throw EStreamError(path.substr(path.find_last_of("/\\") + 1) + ": " + f.Error());
}

void ReadOrThrow(const platform::ReadFile& f, int64_t offset, void* buffer, size_t bytes) {
  if (!f.ReadExactAt(offset, buffer, bytes))
    throw EStreamError("cannot read " + std::to_string(bytes) + " bytes at offset " + std::to_string(offset) + ": " +
                       (f.Error().empty() ? std::string("unexpected end of file") : f.Error()));
}

// What a key that does not fit adds to the faults of the coded values it garbles.
std::string KeyHint(int32_t key) {
  return key != 0 ? " (or the key " + std::to_string(key) + " does not fit this folder)"
                  : " (or the folder is keyed and no key was given)";
}

// Coordinates beyond these are no place in any unit (the earth's circumference is 4e10 mm); the
// builder refuses them too, and everything that scales them to a grid relies on the limit.
constexpr double kMaxCoordinate = 1e15;

// Whether the coordinate system the folder names is longitude/latitude (or none is named). A
// folder that says it is in a projection or NonEarth holds other units, whatever the unit
// property was left at.
bool DegreesBySystem(const std::string& coordsys) {
  std::string t;
  for (char c : ascii::Lower(coordsys))
    if (c != ' ' && c != '\t') t.push_back(c);
  return t.empty() || t.rfind("coordsysearthprojection1,", 0) == 0;
}

// Reads `count` records of `words` 32-bit words each from `offset` into `dst`, decodes them with
// the file's keystream and checks them with check(first, end) (record indexes), on all cores:
// each range reads its own part of the file and jumps the keystream to its first word.
template <typename T, typename Check>
void ReadCoded(const platform::ReadFile& f, int64_t offset, T* dst, int64_t count, int64_t words, T32EnCoder& coder,
               Check&& check) {
  auto* bytes = reinterpret_cast<unsigned char*>(dst);
  const int64_t recordBytes = 4 * words;
  const T32EnCoder start = coder;
  ParallelFor(count, int64_t(1) << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e;) {
      const int64_t n = std::min<int64_t>(e - i, static_cast<int64_t>(kChunkWords) / words);
      ReadOrThrow(f, offset + recordBytes * i, bytes + recordBytes * i, static_cast<size_t>(recordBytes * n));
      i += n;
    }
    T32EnCoder part = start;
    part.Skip(static_cast<uint64_t>(b * words));
    part.CodeBlock32(bytes + recordBytes * b, static_cast<size_t>((e - b) * words));
    check(b, e);
  });
  coder.Skip(static_cast<uint64_t>(count * words));
}

}  // namespace

// Fires OnNWLoadProgress with each new rounded value, as a per-value loop would.
struct TQXnetBase::LoadProgress {
  TQXnetBase* net;
  int last = -1;

  bool Active() const { return static_cast<bool>(net->OnNWLoadProgress); }
  void Fire(double value) {
    if (!Active()) return;
    int r = static_cast<int>(nf::RoundHalfEven(value));
    if (r < 0) r = 0;
    if (r > 255) r = 255;
    if (r != last) {
      last = r;
      net->OnNWLoadProgress(net, static_cast<uint8_t>(r));
    }
  }
  // The values base + i * scale / denom for i = first..lastIndex, fired in order.
  void Range(double base, double scale, int64_t denom, int64_t first, int64_t lastIndex) {
    if (!Active() || denom <= 0 || lastIndex < first) return;
    auto value = [&](int64_t i) { return static_cast<double>(i) * scale / static_cast<double>(denom) + base; };
    // The values rise with i: when the last one rounds to what was fired, so do all before it.
    if (static_cast<int>(nf::RoundHalfEven(value(lastIndex))) == last) return;
    for (int64_t i = first; i <= lastIndex; ++i) Fire(value(i));
  }
};

int32_t TQXnetBase::NWload() {
  if (loaded_) NWunload();
  loadError_.clear();
  if (encryptionKey_ < 0) {
    loadError_ = "the key " + std::to_string(encryptionKey_) + " is negative";
    return err::OutOfBounds;
  }
  // A build that was stopped while it moved its files into place is finished first; the folder
  // then holds exactly the new network. When that cannot be done here, nothing is loaded.
  if (publish::Pending(directory_)) {
    std::string why;
    if (!publish::Finish(directory_, why)) {
      loadError_ = publish::InterruptedText(directory_, why);
      return err::LoadFailed;
    }
  }
  for (const char* name : {nf::kNodeFile, nf::kLinkFile, nf::kDistFile, nf::kCoordFile}) {
    if (!platform::FileExists(directory_ + name)) {
      loadError_ = directory_ + name + " is missing";
      return err::LoadFailed;
    }
  }
  LoadProgress progress{this};
  try {
    LoadCoreFiles(progress);
  } catch (const std::bad_alloc&) {
    ClearNetworkData();
    loadError_ = "out of memory while reading the core files of " + directory_;
    return err::OutOfMemory;
  } catch (const EBadNetworkFile& e) {
    ClearNetworkData();
    loadError_ = directory_ + e.what();
    return e.code;
  } catch (const EStreamError& e) {
    ClearNetworkData();
    loadError_ = directory_ + e.what();
    return err::LoadFailed;
  } catch (const std::exception& e) {
    ClearNetworkData();
    loadError_ = directory_ + ": " + e.what();
    return err::General;
  } catch (...) {
    ClearNetworkData();
    loadError_ = directory_ + ": unknown error";
    return err::General;
  }

  // Per-link bit sets of the attributes; in turn mode also the U-turn sets and the store of turn
  // costs.
  try {
    roundabout_.Resize(static_cast<size_t>(linkMax_) + 1);
    noDistance_.Resize(static_cast<size_t>(linkMax_) + 1);
    if (turnmode_) {
      turns_ = std::make_unique<TTurnRestrictions>(linkMax_ + 1);
      noUTurnFrom_.Resize(static_cast<size_t>(linkMax_) + 1);
      noUTurnTo_.Resize(static_cast<size_t>(linkMax_) + 1);
    }
  } catch (const std::bad_alloc&) {
    ClearOptionalData();
    ClearNetworkData();
    return err::OutOfMemory;
  }

  loaded_ = true;
  for (TQXcalc* c : CalcSnapshot()) c->SizeForNetwork();

  // A broken optional file leaves the network loaded without the functions that need it; the
  // result still reports the failure.
  const int32_t rc = LoadOptionalFiles(progress);

  limitCount_ = 0;
  ResetCalcLinkCostCaches();
  RecomputeWindow();
  progress.Fire(0);
  return rc;
}

int32_t TQXnetBase::LoadOptionalFiles(LoadProgress& progress) {
  int32_t rc = err::NoError;
  auto keep = [&rc](int32_t r) {
    if (rc == err::NoError) rc = r;
  };
  coord3Reader_.SetKey(encryptionKey_);
  if (const int32_t r = coord3Reader_.Open(directory_, coord3Cache_, linkMax_); r != 0) {
    keep(r);
    loadError_ = directory_ + nf::kCoord3File + ": its offsets or points do not fit the network's " +
                 std::to_string(linkMax_) + " links" + KeyHint(encryptionKey_);
  }
  // The second coordinate file serves turn angles when there are no shapes; one of the wrong
  // size is no such file.
  if (coord2File_.Open(directory_ + nf::kCoord2File) && coord2File_.Size() != 32 * static_cast<int64_t>(linkMax_))
    coord2File_.Close();
  if (platform::FileExists(directory_ + nf::kSpatialIndexFile)) {
    std::string why;
    if (const int32_t r = ReadSpatialIndex(progress, why); r != 0) {
      keep(r);
      if (loadError_.empty()) loadError_ = directory_ + nf::kSpatialIndexFile + ": " + why;
    }
  }
  if (coord3Reader_.IsOpen() && !LastShapeFits()) {
    coord3Reader_.Close();
    keep(err::LoadFailed);
    if (loadError_.empty())
      loadError_ = directory_ + nf::kCoord3File + ": the shape of link " + std::to_string(linkMax_) +
                   ", the last, holds points that are not its own: the file is larger than its offsets say";
  }
  return rc;
}

// The last link's points run to the end of coord3.bin, so the offsets alone cannot tell a file
// that grew. A skipped last object has no points at all; a last link's shape must run only through
// cells of the spatial index that list it, as the builder put it there (the check needs the index).
bool TQXnetBase::LastShapeFits() const {
  const int32_t L = linkMax_;
  const LinkEnds e = ends_[static_cast<size_t>(L)];
  if (e.from == 0) return coord3Reader_.PointCount(L) == 0;
  if (!spatialLoaded_) return true;
  const double* xy = nullptr;
  std::vector<double> buffer;
  const int32_t n = coord3Reader_.InnerPoints(L, xy, buffer);
  if (n < 0) return false;
  const size_t ny = static_cast<size_t>(grid_.ny);
  bool ok = true;
  auto listed = [&](int32_t i, int32_t j) {
    const size_t c = static_cast<size_t>(i) * ny + static_cast<size_t>(j);
    for (uint32_t k = cellStart_[c]; k < cellStart_[c + 1]; ++k)
      if (entries_[k] == L) return;
    ok = false;
  };
  double px = RawX(e.from), py = RawY(e.from);
  for (int32_t i = 0; i < n && ok; ++i) {
    nf::AddSegmentToGrid(grid_, px, py, xy[2 * i], xy[2 * i + 1], listed);
    px = xy[2 * i];
    py = xy[2 * i + 1];
  }
  if (ok) nf::AddSegmentToGrid(grid_, px, py, RawX(e.to), RawY(e.to), listed);
  return ok;
}

// spatialindex.bin: box, cell sizes, nx, ny, a running total per cell, then the entries. The
// whole file is checked before the grid is used: the searches index cells and entries blindly.
int32_t TQXnetBase::ReadSpatialIndex(LoadProgress& progress, std::string& why) {
  auto refuse = [&why](const std::string& text) {
    why = text;
    return err::LoadFailed;
  };
  try {
    platform::ReadFile f;
    if (!f.Open(directory_ + nf::kSpatialIndexFile)) return refuse(f.Error());
    const int64_t size = f.Size();
    unsigned char header[56];
    if (size < 56 || !f.ReadExactAt(0, header, sizeof header)) return refuse("the file is shorter than its header");
    nf::SpatialGrid g;
    std::memcpy(&g.minX, header, 8);
    std::memcpy(&g.minY, header + 8, 8);
    std::memcpy(&g.maxX, header + 16, 8);
    std::memcpy(&g.maxY, header + 24, 8);
    std::memcpy(&g.w, header + 32, 8);
    std::memcpy(&g.h, header + 40, 8);
    std::memcpy(&g.nx, header + 48, 4);
    std::memcpy(&g.ny, header + 52, 4);
    for (double v : {g.minX, g.minY, g.maxX, g.maxY, g.w, g.h})
      if (!std::isfinite(v)) return refuse("its box or cell size is not a number");
    if (!(g.w > 0) || !(g.h > 0) || g.minX > g.maxX || g.minY > g.maxY || g.nx < 1 || g.ny < 1)
      return refuse("its box or grid shape is empty or reversed");
    g.cells = static_cast<int64_t>(g.nx) * g.ny;
    if (g.cells > (size - 56) / 4) return refuse("the file is shorter than its cell table");
    BigVector<uint32_t> start(static_cast<size_t>(g.cells) + 1);
    start[0] = 0;
    if (!f.ReadExactAt(56, start.data() + 1, 4 * static_cast<size_t>(g.cells))) return refuse(f.Error());
    for (int64_t c = 1; c <= g.cells; ++c) {
      const int32_t total = static_cast<int32_t>(start[static_cast<size_t>(c)]);
      if (total < 0 || static_cast<uint32_t>(total) < start[static_cast<size_t>(c) - 1])
        return refuse("the running total of cell " + std::to_string(c) + " falls");
    }
    const int64_t E = start[static_cast<size_t>(g.cells)];
    const int64_t entriesAt = 56 + 4 * g.cells;
    if (size != entriesAt + 4 * E)
      return refuse("its size " + std::to_string(size) + " is not the " + std::to_string(entriesAt + 4 * E) +
                    " bytes its cell table says");
    // The grid must be this network's: every node lies in the box (give or take the shift of
    // z-levels, well inside a cell) and is listed once, in its own cell; every link that is not a
    // skipped object is listed, and no skipped one.
    for (int64_t n = 1; n <= nodeMax_; ++n) {
      const double x = xy_[static_cast<size_t>(2 * n)], y = xy_[static_cast<size_t>(2 * n + 1)];
      if (x < g.minX - g.w || x > g.maxX + g.w || y < g.minY - g.h || y > g.maxY + g.h)
        return refuse("node " + std::to_string(n) + " lies outside its box: the index is another network's");
    }
    BigVector<int32_t> entries(static_cast<size_t>(E));
    BigVector<uint32_t> nodes(static_cast<size_t>(g.cells));
    TBitSet seenNode, seenLink;
    seenNode.Resize(static_cast<size_t>(nodeMax_) + 1);
    seenLink.Resize(static_cast<size_t>(linkMax_) + 1);
    const int64_t L = linkMax_, top = static_cast<int64_t>(linkMax_) + nodeMax_;
    int64_t nodesSeen = 0;
    // Column by column, as the file is laid out; progress after each column.
    for (int32_t i = 0; i < g.nx; ++i) {
      const int64_t c0 = static_cast<int64_t>(i) * g.ny, c1 = c0 + g.ny;
      const int64_t e0 = start[static_cast<size_t>(c0)], e1 = start[static_cast<size_t>(c1)];
      if (e1 > e0 && !f.ReadExactAt(entriesAt + 4 * e0, entries.data() + e0, static_cast<size_t>(4 * (e1 - e0))))
        return refuse(f.Error());
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t b = start[static_cast<size_t>(c)], e = start[static_cast<size_t>(c) + 1];
        int64_t firstNode = e;
        for (int64_t k = b; k < e; ++k) {
          const int32_t v = entries[static_cast<size_t>(k)];
          if (v < 1 || v > top) return refuse("entry " + std::to_string(k + 1) + " is no link or node of the network");
          if (v <= L) {
            if (ends_[static_cast<size_t>(v)].from == 0)
              return refuse("it lists link " + std::to_string(v) + ", which is a skipped object");
            seenLink.Set(static_cast<size_t>(v));
            continue;
          }
          if (firstNode == e) firstNode = k;
          const int64_t n = v - L;
          const int32_t ci = nf::GridIndex(xy_[static_cast<size_t>(2 * n)], g.minX, g.w, g.nx);
          const int32_t cj = nf::GridIndex(xy_[static_cast<size_t>(2 * n + 1)], g.minY, g.h, g.ny);
          if (seenNode.Get(static_cast<size_t>(n)) || static_cast<int64_t>(ci) * g.ny + cj != c)
            return refuse("node " + std::to_string(n) + " is not listed once in the cell of its coordinates");
          seenNode.Set(static_cast<size_t>(n));
          ++nodesSeen;
        }
        nodes[static_cast<size_t>(c)] = static_cast<uint32_t>(firstNode);
      }
      progress.Fire(static_cast<double>(i) * 53 / g.nx + 47);
    }
    if (nodesSeen != nodeMax_)
      return refuse("it lists " + std::to_string(nodesSeen) + " of the network's " + std::to_string(nodeMax_) +
                    " nodes");
    for (int64_t l = 1; l <= L; ++l)
      if (ends_[static_cast<size_t>(l)].from != 0 && !seenLink.Get(static_cast<size_t>(l)))
        return refuse("link " + std::to_string(l) + " is in no cell");
    locationIgnore_.Resize(static_cast<size_t>(linkMax_) + 1);
    nodeIgnore_.Resize(static_cast<size_t>(nodeMax_) + 1);
    grid_ = g;
    cellStart_.swap(start);
    cellNodes_.swap(nodes);
    entries_.swap(entries);
    // The index's box is the network's box.
    box_[0] = g.minX;
    box_[1] = g.minY;
    box_[2] = g.maxX;
    box_[3] = g.maxY;
    spatialLoaded_ = true;
    return err::NoError;
  } catch (const std::bad_alloc&) {
    locationIgnore_.Free();
    nodeIgnore_.Free();
    why = "out of memory";
    return err::OutOfMemory;
  }
}

void TQXnetBase::LoadCoreFiles(LoadProgress& progress) {
  platform::ReadFile nodeFile, linkFile, distFile, coordFile;
  OpenOrThrow(nodeFile, directory_ + nf::kNodeFile);
  OpenOrThrow(linkFile, directory_ + nf::kLinkFile);
  OpenOrThrow(distFile, directory_ + nf::kDistFile);
  OpenOrThrow(coordFile, directory_ + nf::kCoordFile);
  const int64_t nodeSize = nodeFile.Size(), linkSize = linkFile.Size();
  const int64_t distSize = distFile.Size(), coordSize = coordFile.Size();
  if (nodeSize < 0 || linkSize < 0 || distSize < 0 || coordSize < 0) throw EStreamError(": cannot tell the sizes of the core files");

  // Version code, read plain; a file too short to hold it reads as zeros.
  int32_t version = 0;
  nodeFile.ReadAt(0, &version, nodeSize >= 4 ? 4 : 0);
  if (version != nf::kVersionCode) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": it does not start with the version code " + std::to_string(nf::kVersionCode), err::WrongVersion);

  if (linkSize % 8 != 0) throw EBadNetworkFile(std::string(nf::kLinkFile) + ": its size " + std::to_string(linkSize) + " is not a multiple of 8");
  const int64_t L = linkSize / 8;
  if (L > 2147483646) throw EBadNetworkFile(std::string(nf::kLinkFile) + ": more links than a network can hold");
  progress.Fire(0);

  T32EnCoder coder(encryptionKey_);

  // node.bin: header text, V, counts, slots.
  if (nodeSize < nf::kNodeHeaderSize + 4) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the file is shorter than its header");
  unsigned char header[nf::kNodeHeaderSize];
  ReadOrThrow(nodeFile, 0, header, sizeof header);
  {
    size_t n = header[4] > nf::kCoordsysMax ? nf::kCoordsysMax : header[4];
    coordsys_.assign(reinterpret_cast<const char*>(header + 5), n);
  }
  int32_t V = 0;
  ReadOrThrow(nodeFile, nf::kNodeHeaderSize, &V, 4);
  V = coder.Code32(V);
  if (V < 1 || V > nf::kMaxValency)
    throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the largest valency " + std::to_string(V) + " is outside 1.." +
                          std::to_string(nf::kMaxValency) + KeyHint(encryptionKey_));
  if (nodeSize < nf::kNodeHeaderSize + 4 + 4 * static_cast<int64_t>(V)) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the file is shorter than its valency counts" + KeyHint(encryptionKey_));
  std::vector<int32_t> stored(static_cast<size_t>(V));
  ReadOrThrow(nodeFile, nf::kNodeHeaderSize + 4, stored.data(), 4 * static_cast<size_t>(V));
  coder.CodeBlock32(stored.data(), stored.size());
  nf::ValencyCounts counts;
  counts.V = V;
  counts.counts.assign(static_cast<size_t>(V) + 2, 0);
  for (int32_t i = 0; i < V; ++i) {
    const int32_t c = stored[static_cast<size_t>(i)];  // C[V], C[V-1], ..., C[1]
    const int32_t k = V - i;
    if (c < 0 || c < counts.counts[static_cast<size_t>(k) + 1]) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the count of valency " + std::to_string(k) + " is negative or below that of valency " + std::to_string(k + 1) + KeyHint(encryptionKey_));
    counts.counts[static_cast<size_t>(k)] = c;
  }
  const int64_t N = counts.NodeCount();
  if (N < 1 || N > 2147483646) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the node count " + std::to_string(N) + " is outside 1..2147483646" + KeyHint(encryptionKey_));
  const int64_t S = counts.SlotCount();
  if (S > 2 * L) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": " + std::to_string(S) + " link ends for " + std::to_string(L) + " links in link.bin" + KeyHint(encryptionKey_));
  if (nodeSize != nf::NodeFileSize(V, S)) throw EBadNetworkFile(std::string(nf::kNodeFile) + ": its size " + std::to_string(nodeSize) + " is not the " + std::to_string(nf::NodeFileSize(V, S)) + " bytes its counts say" + KeyHint(encryptionKey_));
  if (coordSize != 16 * N) throw EBadNetworkFile(std::string(nf::kCoordFile) + ": its size " + std::to_string(coordSize) + " is not 16 bytes for each of the " + std::to_string(N) + " nodes of node.bin");
  if (distSize != 4 * L) throw EBadNetworkFile(std::string(nf::kDistFile) + ": its size " + std::to_string(distSize) + " is not 4 bytes for each of the " + std::to_string(L) + " links of link.bin");

  V_ = V;
  cnt_.assign(static_cast<size_t>(V) + 2, 0);
  for (int32_t k = 1; k <= V; ++k)
    cnt_[static_cast<size_t>(k)] = static_cast<int32_t>(counts.counts[static_cast<size_t>(k)]);
  nodeMax_ = static_cast<int32_t>(N);
  linkMax_ = static_cast<int32_t>(L);

  // Slots are stored node after node (highest valency class first = ascending node number).
  adj_.resize(static_cast<size_t>(S));
  const int64_t slotOffset = nf::kNodeHeaderSize + 4 + 4 * static_cast<int64_t>(V);
  ReadCoded(nodeFile, slotOffset, adj_.data(), S, 1, coder, [](int64_t, int64_t) {});
  progress.Range(0, 5.5, L, 0, S - 1);
  firstSlot_.resize(static_cast<size_t>(N) + 2);
  {
    int64_t slot = 0;
    int32_t node = 1;
    firstSlot_[0] = 0;
    for (int32_t k = V; k >= 1; --k) {
      for (; node <= cnt_[static_cast<size_t>(k)]; ++node) {
        firstSlot_[static_cast<size_t>(node)] = slot;
        slot += k;
      }
    }
    firstSlot_[static_cast<size_t>(N) + 1] = slot;
  }

  // link.bin: from-node and to-node of each link, one keystream; its records are the in-memory ones.
  coder.Reset();
  ends_.resize(static_cast<size_t>(L) + 1);
  ends_[0] = {0, 0};
  {
    LinkEnds* dst = ends_.data() + 1;
    ReadCoded(linkFile, 0, dst, L, 2, coder, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const int32_t f = dst[i].from, t = dst[i].to;
        if (f < 0 || f > N || t < 0 || t > N || ((f == 0) != (t == 0))) throw EBadNetworkFile(std::string(nf::kLinkFile) + ": link " + std::to_string(i + 1) + " ends at a node that node.bin does not hold");
      }
    });
    progress.Range(11, 10, L, 1, L);
  }

  // coord.bin: x and y of each node; the file's layout is the in-memory one.
  coder.Reset();
  xy_.resize(2 * (static_cast<size_t>(N) + 1));
  xy_[0] = xy_[1] = 0.0;
  {
    double* dst = xy_.data() + 2;
    const bool degrees = coord_ == LatLong && DegreesBySystem(coordsys_);
    ReadCoded(coordFile, 0, dst, N, 4, coder, [&](int64_t b, int64_t e) {
      for (int64_t i = 2 * b; i < 2 * e; ++i) {
        const double v = dst[i];
        const double limit = !degrees ? kMaxCoordinate : i % 2 == 0 ? 180.0 : 90.0;
        if (!(std::fabs(v) <= limit)) {
          char text[40];
          std::snprintf(text, sizeof text, "%.17g", v);
          throw EBadNetworkFile(std::string(nf::kCoordFile) + ": node " + std::to_string(i / 2 + 1) + " has " +
                                (i % 2 == 0 ? "x" : "y") + " = " + text +
                                (!std::isfinite(v) ? ", which is not a number"
                                 : degrees         ? ", which is no longitude or latitude"
                                                   : ", beyond any place"));
        }
      }
    });
    progress.Range(21, 16, N, 1, N);
  }
  box_[0] = box_[2] = xy_[2];
  box_[1] = box_[3] = xy_[3];
  for (int64_t node = 2; node <= N; ++node) {
    const double x = xy_[static_cast<size_t>(2 * node)], y = xy_[static_cast<size_t>(2 * node + 1)];
    if (x < box_[0])
      box_[0] = x;
    else if (x > box_[2])
      box_[2] = x;
    if (y < box_[1])
      box_[1] = y;
    else if (y > box_[3])
      box_[3] = y;
  }

  // dist.bin: lengths; the travel time starts equal to the length.
  coder.Reset();
  length_.resize(static_cast<size_t>(L) + 1);
  length_[0] = 0.0f;
  {
    float* dst = length_.data() + 1;
    ReadCoded(distFile, 0, dst, L, 1, coder, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i)
        if (!std::isfinite(dst[i]) || dst[i] < 0) throw EBadNetworkFile(std::string(nf::kDistFile) + ": the length of link " + std::to_string(i + 1) + " is negative or not a number");
    });
    progress.Range(37, 10, L, 1, L);
  }
  time_ = length_;
  if (int32_t rc = ValidateAdjacency(); rc != 0)
    throw EBadNetworkFile(std::string(nf::kNodeFile) + ": the links listed at the nodes do not match link.bin (a link missing, repeated, out of order or negated)", rc);
}

// Every slot names a link that ends at its node; every link that is not a skipped object has
// exactly one slot at each end (two at its node for a loop), a skipped one none; a node lists its
// links in ascending order. The searches rely on this to step from a node to the other end of a
// link without further checks. The checks only read, so they run on all cores.
int32_t TQXnetBase::ValidateAdjacency() const {
  std::atomic<bool> bad{false};
  // Per node: every slot names a link ending here, in ascending order; a repeated link
  // must be a loop here, and at most twice.
  ParallelFor(nodeMax_, 1 << 15, [&](int64_t b, int64_t e) {
    for (int64_t n = b + 1; n <= e; ++n) {
      int64_t prev = 0;
      int repeats = 0;
      for (int64_t s = firstSlot_[static_cast<size_t>(n)]; s < firstSlot_[static_cast<size_t>(n) + 1]; ++s) {
        const int32_t v = adj_[static_cast<size_t>(s)];
        const int64_t l = v < 0 ? -static_cast<int64_t>(v) : v;
        // The builder never writes a negated entry: only AttributeLoad makes links one-way.
        if (v <= 0 || l > linkMax_ || l < prev) return void(bad = true);
        const LinkEnds le = ends_[static_cast<size_t>(l)];
        if (le.from != n && le.to != n) return void(bad = true);
        repeats = l == prev ? repeats + 1 : 0;
        if (repeats > 0 && (le.from != le.to || repeats > 1)) return void(bad = true);
        prev = l;
      }
    }
  });
  if (bad) return err::LoadFailed;
  // With no link twice at a node (loops aside, twice at most), a link can hold at most two slots;
  // so the slots add up to twice the links exactly when every link holds one at each end.
  std::atomic<int64_t> linked{0};
  ParallelFor(linkMax_, 1 << 18, [&](int64_t b, int64_t e) {
    int64_t count = 0;
    for (int64_t l = b + 1; l <= e; ++l) count += ends_[static_cast<size_t>(l)].from != 0;
    linked += count;
  });
  if (firstSlot_[static_cast<size_t>(nodeMax_) + 1] != 2 * linked) return err::LoadFailed;
  return 0;
}

}  // namespace qx
