// Loading of the four core files of a network folder. Nothing in the files is trusted: every count,
// size, node and link number is checked before it sizes an allocation or indexes an array, so a
// truncated, corrupted or wrongly keyed folder ends in a result code with nothing loaded.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxparallel.h"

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
  if (!f.Open(path)) throw EStreamError("Cannot open \"" + path + "\": " + f.Error());
}

void ReadOrThrow(const platform::ReadFile& f, int64_t offset, void* buffer, size_t bytes) {
  if (!f.ReadExactAt(offset, buffer, bytes)) throw EStreamError("Read error or unexpected end of file");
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
  if (encryptionKey_ < 0) return err::OutOfBounds;
  for (const char* name : {nf::kNodeFile, nf::kLinkFile, nf::kDistFile, nf::kCoordFile}) {
    if (!platform::FileExists(directory_ + name)) return err::LoadFailed;
  }
  LoadProgress progress{this};
  try {
    LoadCoreFiles(progress);
  } catch (const std::bad_alloc&) {
    ClearNetworkData();
    return err::OutOfMemory;
  } catch (const EBadNetworkFile& e) {
    ClearNetworkData();
    return e.code;
  } catch (const EStreamError&) {
    ClearNetworkData();
    return err::LoadFailed;
  } catch (...) {
    ClearNetworkData();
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
  keep(coord3Reader_.Open(directory_, coord3Cache_, linkMax_));
  // The second coordinate file serves turn angles when there are no shapes; one of the wrong
  // size is no such file.
  if (coord2File_.Open(directory_ + nf::kCoord2File) && coord2File_.Size() != 32 * static_cast<int64_t>(linkMax_))
    coord2File_.Close();
  if (platform::FileExists(directory_ + nf::kSpatialIndexFile)) keep(ReadSpatialIndex(progress));
  return rc;
}

// spatialindex.bin: box, cell sizes, nx, ny, a running total per cell, then the entries. The
// whole file is checked before the grid is used: the searches index cells and entries blindly.
int32_t TQXnetBase::ReadSpatialIndex(LoadProgress& progress) {
  try {
    platform::ReadFile f;
    if (!f.Open(directory_ + nf::kSpatialIndexFile)) return err::LoadFailed;
    const int64_t size = f.Size();
    unsigned char header[56];
    if (size < 56 || !f.ReadExactAt(0, header, sizeof header)) return err::LoadFailed;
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
      if (!std::isfinite(v)) return err::LoadFailed;
    if (!(g.w > 0) || !(g.h > 0) || g.minX > g.maxX || g.minY > g.maxY || g.nx < 1 || g.ny < 1)
      return err::LoadFailed;
    g.cells = static_cast<int64_t>(g.nx) * g.ny;
    if (g.cells > (size - 56) / 4) return err::LoadFailed;
    BigVector<uint32_t> start(static_cast<size_t>(g.cells) + 1);
    start[0] = 0;
    if (!f.ReadExactAt(56, start.data() + 1, 4 * static_cast<size_t>(g.cells))) return err::LoadFailed;
    for (int64_t c = 1; c <= g.cells; ++c) {
      const int32_t total = static_cast<int32_t>(start[static_cast<size_t>(c)]);
      if (total < 0 || static_cast<uint32_t>(total) < start[static_cast<size_t>(c) - 1]) return err::LoadFailed;
    }
    const int64_t E = start[static_cast<size_t>(g.cells)];
    const int64_t entriesAt = 56 + 4 * g.cells;
    if (size != entriesAt + 4 * E) return err::LoadFailed;
    BigVector<int32_t> entries(static_cast<size_t>(E));
    BigVector<uint32_t> nodes(static_cast<size_t>(g.cells));
    const int64_t L = linkMax_, top = static_cast<int64_t>(linkMax_) + nodeMax_;
    // Column by column, as the file is laid out; progress after each column.
    for (int32_t i = 0; i < g.nx; ++i) {
      const int64_t c0 = static_cast<int64_t>(i) * g.ny, c1 = c0 + g.ny;
      const int64_t e0 = start[static_cast<size_t>(c0)], e1 = start[static_cast<size_t>(c1)];
      if (e1 > e0 && !f.ReadExactAt(entriesAt + 4 * e0, entries.data() + e0, static_cast<size_t>(4 * (e1 - e0))))
        return err::LoadFailed;
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t b = start[static_cast<size_t>(c)], e = start[static_cast<size_t>(c) + 1];
        int64_t firstNode = e;
        for (int64_t k = b; k < e; ++k) {
          const int32_t v = entries[static_cast<size_t>(k)];
          if (v < 1 || v > top) return err::LoadFailed;
          if (v > L && firstNode == e) firstNode = k;
        }
        nodes[static_cast<size_t>(c)] = static_cast<uint32_t>(firstNode);
      }
      progress.Fire(static_cast<double>(i) * 53 / g.nx + 47);
    }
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
  if (nodeSize < 0 || linkSize < 0 || distSize < 0 || coordSize < 0) throw EStreamError("cannot size the files");

  // Version code, read plain; a file too short to hold it reads as zeros.
  int32_t version = 0;
  nodeFile.ReadAt(0, &version, nodeSize >= 4 ? 4 : 0);
  if (version != nf::kVersionCode) throw EBadNetworkFile("version", err::WrongVersion);

  if (linkSize % 8 != 0) throw EBadNetworkFile("link.bin size");
  const int64_t L = linkSize / 8;
  if (L > 2147483646) throw EBadNetworkFile("too many links");
  progress.Fire(0);

  T32EnCoder coder(encryptionKey_);

  // node.bin: header text, V, counts, slots.
  if (nodeSize < nf::kNodeHeaderSize + 4) throw EBadNetworkFile("node.bin header");
  unsigned char header[nf::kNodeHeaderSize];
  ReadOrThrow(nodeFile, 0, header, sizeof header);
  {
    size_t n = header[4] > nf::kCoordsysMax ? nf::kCoordsysMax : header[4];
    coordsys_.assign(reinterpret_cast<const char*>(header + 5), n);
  }
  int32_t V = 0;
  ReadOrThrow(nodeFile, nf::kNodeHeaderSize, &V, 4);
  V = coder.Code32(V);
  if (V < 1 || V > nf::kMaxValency) throw EBadNetworkFile("valency");
  if (nodeSize < nf::kNodeHeaderSize + 4 + 4 * static_cast<int64_t>(V)) throw EBadNetworkFile("node.bin counts");
  std::vector<int32_t> stored(static_cast<size_t>(V));
  ReadOrThrow(nodeFile, nf::kNodeHeaderSize + 4, stored.data(), 4 * static_cast<size_t>(V));
  coder.CodeBlock32(stored.data(), stored.size());
  nf::ValencyCounts counts;
  counts.V = V;
  counts.counts.assign(static_cast<size_t>(V) + 2, 0);
  for (int32_t i = 0; i < V; ++i) {
    const int32_t c = stored[static_cast<size_t>(i)];  // C[V], C[V-1], ..., C[1]
    const int32_t k = V - i;
    if (c < 0 || c < counts.counts[static_cast<size_t>(k) + 1]) throw EBadNetworkFile("valency counts");
    counts.counts[static_cast<size_t>(k)] = c;
  }
  const int64_t N = counts.NodeCount();
  if (N < 1 || N > 2147483646) throw EBadNetworkFile("node count");
  const int64_t S = counts.SlotCount();
  if (S > 2 * L) throw EBadNetworkFile("more link ends than links");
  if (nodeSize != nf::NodeFileSize(V, S)) throw EBadNetworkFile("node.bin size");
  if (coordSize != 16 * N) throw EBadNetworkFile("coord.bin size");
  if (distSize != 4 * L) throw EBadNetworkFile("dist.bin size");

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
        if (f < 0 || f > N || t < 0 || t > N || ((f == 0) != (t == 0))) throw EBadNetworkFile("link end node");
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
    ReadCoded(coordFile, 0, dst, N, 4, coder, [&](int64_t b, int64_t e) {
      for (int64_t i = 2 * b; i < 2 * e; ++i)
        if (!std::isfinite(dst[i])) throw EBadNetworkFile("coordinate");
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
        if (!std::isfinite(dst[i]) || dst[i] < 0) throw EBadNetworkFile("link length");
    });
    progress.Range(37, 10, L, 1, L);
  }
  time_ = length_;
  if (int32_t rc = ValidateAdjacency(); rc != 0) throw EBadNetworkFile("adjacency", rc);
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
        if (l == 0 || l > linkMax_ || l < prev) return void(bad = true);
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
