// Turn costs and bans: the store, the network operations that fill it and the turn.txt reader.
#include "engine/qxturn.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/qxmain2.h"

namespace qx {

// ---------------------------------------------------------------- the store

TTurnRestrictions::TTurnRestrictions(int32_t maxLink) : buckets_(kBuckets), maxLink_(maxLink) {
  // There is one bit per link number. Bit 0 stays unused because Set refuses links that are not
  // positive, and a negative maxLink counts as 0.
  ending_.Resize(static_cast<size_t>(std::max(maxLink, 0)) + 1);
}

// The lengths are compared first, so the element comparison stays inside this entry's part of
// links_.
bool TTurnRestrictions::Same(const Entry& e, const int32_t* links, int32_t count) const {
  return e.length == static_cast<uint32_t>(count) && std::equal(links, links + count, links_.begin() + e.first);
}

void TTurnRestrictions::Set(float cost, const TIntegerList& links) { Set(cost, links.Data(), links.Count()); }

// Sequences are filed by their last link, so a lookup needs only the bucket of the link being
// entered. Removal takes the index out of its bucket but leaves entries_ and links_ untouched;
// erasing there would shift the positions that other buckets and entries refer to.
void TTurnRestrictions::Set(float cost, const int32_t* links, int32_t count) {
  if (count < 1 || !std::isfinite(cost)) return;
  for (int32_t i = 0; i < count; ++i)
    if (links[i] <= 0) return;
  if (count == 2 && links[0] == links[1]) return;
  const int32_t last = links[count - 1];
  // Different last links can share a bucket: 65004 % 65003 is 1, the bucket of link 1 as well.
  std::vector<int32_t>& bucket = buckets_[static_cast<size_t>(last % kBuckets)];
  auto found = std::find_if(bucket.begin(), bucket.end(),
                            [&](int32_t i) { return Same(entries_[static_cast<size_t>(i)], links, count); });
  if (cost != 0) {
    if (found != bucket.end()) {
      entries_[static_cast<size_t>(*found)].cost = cost;
      return;
    }
    // Entry::first is a 32-bit offset and the buckets hold signed 32-bit indexes, so growth ends
    // before either can wrap.
    if (links_.size() + static_cast<size_t>(count) > std::numeric_limits<uint32_t>::max() ||
        entries_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw std::bad_alloc();
    if (static_cast<size_t>(last) >= ending_.Size()) ending_.ResizeKeep(static_cast<size_t>(last) + 1);
    ending_.Set(last);
    // The size of links_ is read before the append below, which makes it the position where this
    // sequence starts.
    entries_.push_back({cost, static_cast<uint32_t>(links_.size()), static_cast<uint32_t>(count)});
    links_.insert(links_.end(), links, links + count);
    bucket.push_back(static_cast<int32_t>(entries_.size() - 1));
    return;
  }
  if (found == bucket.end()) return;
  bucket.erase(found);
  // The bit may go only when no sequence left in the bucket has exactly this last link. Cleared
  // too early, GetTurnCost would answer 0 for turns that are still stored.
  const bool stillEnds = std::any_of(bucket.begin(), bucket.end(), [&](int32_t i) {
    const Entry& e = entries_[static_cast<size_t>(i)];
    return links_[e.first + e.length - 1] == last;
  });
  if (!stillEnds) ending_.Reset(last);
}

void TTurnRestrictions::AddTurn(int32_t fromLink, int32_t toLink, float cost) {
  const int32_t links[2] = {fromLink, toLink};
  Set(cost, links, 2);
}

// Longer and shorter sequences in the bucket fail the length test in Same. A result of 0 can stand
// for "nothing stored" because Set keeps no entry with cost 0.
float TTurnRestrictions::Lookup(int32_t fromLink, int32_t toLink) const {
  const int32_t links[2] = {fromLink, toLink};
  for (int32_t i : buckets_[static_cast<size_t>(toLink % kBuckets)]) {
    const Entry& e = entries_[static_cast<size_t>(i)];
    if (Same(e, links, 2)) return e.cost;
  }
  return 0.0f;
}

// Reserved capacity is counted, not the used size, so the figure does not fall when costs are
// removed.
uint64_t TTurnRestrictions::MemoryBytes() const {
  uint64_t bytes = entries_.capacity() * sizeof(Entry) + links_.capacity() * sizeof(int32_t) + ending_.MemoryBytes() +
                   buckets_.capacity() * sizeof(std::vector<int32_t>);
  for (const auto& b : buckets_) bytes += b.capacity() * sizeof(int32_t);
  return bytes;
}

// ---------------------------------------------------------------- network operations

int32_t TQXnetBase::AddTurnCost(int32_t fromLink, int32_t toLink, float cost) {
  if (!loaded_) return err::NotLoaded;
  if (!turnmode_ || !turns_) return err::OnlyTurnmode;
  // A cost that is not finite is reported here, whereas Set would drop it silently. The same link
  // given twice can pass these checks, but Set stores nothing for it.
  if (!CheckLink(fromLink) || !CheckLink(toLink) || !std::isfinite(cost)) return err::OutOfBounds;
  turns_->AddTurn(fromLink, toLink, cost);
  return err::NoError;
}

// The rule is expressed as bans on the alternatives. With links 5, 6, 7 and 8 at the common node,
// a mandatory turn from 5 onto 7 stores -1 for 5-6 and 5-8. Turning back onto fromLink itself gets
// no ban.
int32_t TQXnetBase::MandatoryTurn(int32_t fromLink, int32_t toLink) {
  if (!loaded_) return err::NotLoaded;
  if (!turnmode_ || !turns_) return err::OnlyTurnmode;
  if (!CheckLink(fromLink) || !CheckLink(toLink)) return err::OutOfBounds;
  const LinkEnds a = ends_[static_cast<size_t>(fromLink)], b = ends_[static_cast<size_t>(toLink)];
  // Two links between the same two nodes have no single common node.
  if ((a.from == b.from && a.to == b.to) || (a.to == b.from && b.to == a.from)) return err::OutOfBounds;
  int32_t n;
  // Links that do not touch give NoError without storing a ban.
  if (a.from == b.from || a.from == b.to)
    n = a.from;
  else if (a.to == b.from || a.to == b.to)
    n = a.to;
  else
    return err::NoError;
  for (int64_t s = firstSlot_[static_cast<size_t>(n)]; s < firstSlot_[static_cast<size_t>(n) + 1]; ++s) {
    // The adjacency entries are signed; the link number is the absolute value.
    const int32_t l = std::abs(adj_[static_cast<size_t>(s)]);
    if (l != fromLink && l != toLink) turns_->AddTurn(fromLink, l, -1.0f);
  }
  // Cost 0 removes whatever was stored for the wanted turn, such as a ban left by an earlier call
  // for another mandatory turn.
  turns_->AddTurn(fromLink, toLink, 0.0f);
  return err::NoError;
}

// The legs are sorted by direction, so the leg straight across is v / 2 places further on. Turns
// between other pairs of legs are banned; costs already stored for the straight pairs stay as they
// are.
int32_t TQXnetBase::StraightOnCrossing(int32_t node) {
  if (!loaded_) return err::NotLoaded;
  if (!turnmode_ || !turns_) return err::OnlyTurnmode;
  if (!coord3Reader_.IsOpen()) return err::NoCoord3;
  if (!CheckNode(node)) return err::OutOfBounds;
  const int64_t first = firstSlot_[static_cast<size_t>(node)];
  const int32_t v = static_cast<int32_t>(firstSlot_[static_cast<size_t>(node) + 1] - first);
  // Opposite legs exist only for an even number, and with two legs there would be nothing to ban.
  if (v < 4 || v % 2 != 0) return err::OutOfBounds;
  struct Leg {
    int32_t link;
    double angle;
  };
  std::vector<Leg> legs(static_cast<size_t>(v));
  const double nx = RawX(node), ny = RawY(node);
  for (int32_t i = 0; i < v; ++i) {
    const int32_t l = std::abs(adj_[static_cast<size_t>(first + i)]);
    const LinkEnds e = ends_[static_cast<size_t>(l)];
    const bool atFrom = e.from == node;
    // The shape point next to the node, or the far end of a link without inner points.
    double px, py;
    if (coord3Reader_.GetEndPoint(l, atFrom, px, py) != 0) {
      const int32_t other = atFrom ? e.to : e.from;
      px = RawX(other);
      py = RawY(other);
    }
    legs[static_cast<size_t>(i)] = {l, DirectionAngle(nx, px, ny, py)};
  }
  // Exchange sort: links of equal angle keep their adjacency order.
  for (int32_t i = 0; i < v; ++i)
    for (int32_t j = 0; j + 1 < v - i; ++j)
      if (legs[static_cast<size_t>(j)].angle > legs[static_cast<size_t>(j) + 1].angle)
        std::swap(legs[static_cast<size_t>(j)], legs[static_cast<size_t>(j) + 1]);
  for (int32_t i = 0; i < v; ++i)
    for (int32_t j = 0; j < v; ++j)
      if (i != j && std::abs(i - j) != v / 2)
        AddTurnCost(legs[static_cast<size_t>(i)].link, legs[static_cast<size_t>(j)].link, -1.0f);
  return err::NoError;
}

// ---------------------------------------------------------------- turn.txt

namespace {

// The cast keeps bytes from 128 up, as in UTF-8 text, from comparing as negative and passing for
// blanks.
bool Blank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// Splits a line as a comma text: fields end at a comma or at a blank (any character up to the
// space), blanks around commas are skipped, a field in double quotes may hold both (two quotes
// stand for one), and two commas in a row give an empty field.
std::vector<std::string> CommaFields(const std::string& line) {
  std::vector<std::string> fields;
  // A NUL character ends the line early, and what follows it is ignored.
  const size_t end = std::min(line.find('\0'), line.size());
  size_t p = 0;
  while (p < end && Blank(line[p])) ++p;
  while (p < end) {
    std::string field;
    // Quotes count only at the start of a field: ab"c is one plain field. A quoted field without a
    // closing quote runs to the end of the line.
    if (line[p] == '"') {
      ++p;
      while (p < end) {
        if (line[p] == '"') {
          if (p + 1 < end && line[p + 1] == '"') {
            field.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        field.push_back(line[p++]);
      }
    } else {
      const size_t b = p;
      while (p < end && !Blank(line[p]) && line[p] != ',') ++p;
      field.assign(line, b, p - b);
    }
    fields.push_back(std::move(field));
    while (p < end && Blank(line[p])) ++p;
    if (p < end && line[p] == ',') {
      // A comma as the very last character still announces a field, so "1,2," gives 1, 2 and an
      // empty text. The loop ends here and could not add it.
      if (p + 1 >= end) fields.emplace_back();
      ++p;
      while (p < end && Blank(line[p])) ++p;
    }
  }
  return fields;
}

// The integer conversion: optional blanks, an optional sign, decimal digits or '$' / "0x"
// followed by hexadecimal digits; the value must fit 32 bits.
bool ToInt(const std::string& text, int32_t& value) {
  size_t p = 0;
  while (p < text.size() && Blank(text[p])) ++p;
  bool negative = false;
  // The sign comes before the base prefix, so "-$10" is -16.
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  int base = 10;
  if (p < text.size() && text[p] == '$') {
    base = 16;
    ++p;
  } else if (p + 1 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
    base = 16;
    p += 2;
  }
  // A lone sign or a prefix without digits is no number.
  if (p >= text.size()) return false;
  int64_t v = 0;
  for (; p < text.size(); ++p) {
    const char c = text[p];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    // Testing after each digit keeps v far below the 64-bit limit, however long the text is.
    // 2147483648 itself must pass here because it is valid after a minus sign; the range test
    // below refuses it without one.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// A number with '.' as decimal separator, optionally signed and with an exponent, whatever the
// machine's regional settings; only finite values.
bool ToFloat(const std::string& text, double& value) {
  // The syntax is checked by hand before the conversion, which keeps out forms that
  // std::from_chars accepts, such as "inf" and "nan".
  size_t b = 0, e = text.size();
  while (b < e && Blank(text[b])) ++b;
  while (e > b && Blank(text[e - 1])) --e;
  size_t p = b;
  if (p < e && (text[p] == '+' || text[p] == '-')) ++p;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." fails.
  size_t digits = 0;
  while (p < e && text[p] >= '0' && text[p] <= '9') ++p, ++digits;
  if (p < e && text[p] == '.') {
    ++p;
    while (p < e && text[p] >= '0' && text[p] <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < e && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < e && (text[p] == '+' || text[p] == '-')) ++p;
    size_t exp = 0;
    while (p < e && text[p] >= '0' && text[p] <= '9') ++p, ++exp;
    if (exp == 0) return false;
  }
  if (p != e) return false;
  const char* first = text.data() + b;
  // std::from_chars takes a leading minus but no plus.
  if (*first == '+') ++first;
  double v = 0;
  const auto r = std::from_chars(first, text.data() + e, v);
  // A well-formed number can still be too large, for example 1e999, and is refused here.
  if (r.ec != std::errc() || r.ptr != text.data() + e || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Reads a text file line by line in blocks; lines end at CR LF, LF or CR, and a line end before
// the end of the file starts no further line.
class LineReader {
 public:
  // Both arguments are kept as references and must outlive the reader.
  LineReader(const platform::ReadFile& file, const std::string& name) : file_(file), name_(name) {}
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      // Text collected before the end of the file is a last line without a line end. A line that
      // crosses a block border is put together over several passes.
      if (pos_ == buffer_.size() && !Fill()) return !line.empty();
      // The LF of a CR LF.
      if (skipLF_) {
        // The flag is a member because the CR may be the last byte of one block and its LF the
        // first byte of the next.
        skipLF_ = false;
        if (buffer_[pos_] == '\n') {
          ++pos_;
          // The LF may have been the last byte in the buffer, so the test for a refill has to run
          // again.
          continue;
        }
      }
      const size_t b = pos_;
      while (pos_ < buffer_.size() && buffer_[pos_] != '\n' && buffer_[pos_] != '\r') ++pos_;
      line.append(buffer_, b, pos_ - b);
      if (pos_ < buffer_.size()) {
        skipLF_ = buffer_[pos_] == '\r';
        ++pos_;
        return true;
      }
    }
  }

 private:
  bool Fill() {
    // The previous read may have shortened the buffer. A short read does no harm, since the offset
    // advances by the bytes actually received.
    buffer_.resize(65536);
    const int64_t n = file_.ReadAt(offset_, buffer_.data(), buffer_.size());
    if (n < 0) throw ETurnFileError("Cannot read \"" + name_ + "\": " + platform::LastErrorText());
    buffer_.resize(static_cast<size_t>(n));
    offset_ += n;
    pos_ = 0;
    return n > 0;
  }
  const platform::ReadFile& file_;
  const std::string& name_;
  std::string buffer_;
  size_t pos_ = 0;
  int64_t offset_ = 0;
  bool skipLF_ = false;
};

}  // namespace

// Callers get one exception type for a failed load, including the bad_alloc that Set throws at its
// size limits.
int32_t TQXnetBase::TurnRestrictionsLoad(const std::string& fileName) {
  try {
    return LoadTurnFile(fileName);
  } catch (const std::bad_alloc&) {
    throw ETurnFileError("\"" + fileName + "\": out of memory");
  }
}

// Rows take effect as they are read. When a later line throws, the costs and bans of the earlier
// lines remain stored.
int32_t TQXnetBase::LoadTurnFile(const std::string& fileName) {
  if (!loaded_) return err::NotLoaded;
  if (!turnmode_ || !turns_) return err::OnlyTurnmode;
  int32_t result = err::NoError;

  platform::ReadFile f;
  if (!f.Open(fileName)) throw ETurnFileError("Cannot open \"" + fileName + "\": " + f.Error());
  LineReader reader(f, fileName);

  int64_t lineNo = 0;
  // The two conversion helpers capture this text by reference, so their messages name the line
  // being read.
  std::string where;
  auto toInt = [&](const std::string& s) {
    int32_t v;
    if (!ToInt(s, v)) throw ETurnFileError(where + "\"" + s + "\" is not an integer");
    return v;
  };
  auto toFloat = [&](const std::string& s) {
    double v;
    if (!ToFloat(s, v)) throw ETurnFileError(where + "\"" + s + "\" is not a number");
    return v;
  };
  std::vector<int32_t> links;
  std::string line;
  while (reader.Next(line)) {
    // A byte order mark some editors write is not part of the first line.
    if (lineNo == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    ++lineNo;
    where = fileName + " line " + std::to_string(lineNo) + ": ";

    const std::vector<std::string> fields = CommaFields(line);
    // A line holding only blanks has no fields either and ends the load the same way.
    if (fields.empty()) throw ETurnFileError(where + "empty line");
    if (fields[0].compare(0, 2, "//") == 0) continue;
    const int32_t type = toInt(fields[0]);
    if (type < 0 || type > 6) continue;
    const size_t args = fields.size() - 1;
    switch (type) {
      case 1:
      case 6: {
        if (args < 2) break;
        links.clear();
        bool inRange = true;
        // The fields between the type and the last one are links, and the last is the cost:
        // "1,12,15,-1" bans the turn from link 12 onto link 15.
        for (size_t i = 1; i < fields.size() - 1; ++i) {
          const int32_t l = toInt(fields[i]);
          // A link out of range drops the whole row, but the remaining fields are still converted,
          // so a malformed number is reported in such a row too.
          if (l < 1 || l > linkMax_) inRange = false;
          links.push_back(l);
        }
        const double cost = toFloat(fields.back());
        if (inRange) turns_->Set(static_cast<float>(cost), links.data(), static_cast<int32_t>(links.size()));
        break;
      }
      case 0:
      case 5: {
        if (args < 2) break;
        if (!externId_.IsOpen()) {
          // Without the identifier index the row is skipped and reading goes on; the code is
          // returned at the end, after the other rows have been applied.
          result = err::ExternIdNotOpen;
          break;
        }
        links.clear();
        bool found = true;
        for (size_t i = 1; i < fields.size() - 1; ++i) {
          const int32_t l = ExternIDfindIndex(fields[i]);
          if (l < 1 || l > linkMax_) found = false;
          links.push_back(l);
        }
        const double cost = toFloat(fields.back());
        if (found) turns_->Set(static_cast<float>(cost), links.data(), static_cast<int32_t>(links.size()));
        break;
      }
      case 2: {
        if (args < 2) break;
        const double x = toFloat(fields[1]), y = toFloat(fields[2]);
        int32_t node = 0;
        double distance = 0;
        // A position without a node, or a node that StraightOnCrossing refuses, leaves the row
        // without effect and does not change the result.
        if (Coordinate2Node(x, y, node, distance) == err::NoError) StraightOnCrossing(node);
        break;
      }
      case 3: {
        if (args < 2) break;
        if (!externId_.IsOpen()) {
          result = err::ExternIdNotOpen;
          break;
        }
        // The results of the two lookups go in unchecked because MandatoryTurn tests both links
        // itself; its return code is not passed on.
        MandatoryTurn(ExternIDfindIndex(fields[1]), ExternIDfindIndex(fields[2]));
        break;
      }
      case 4: {
        if (args < 2) break;
        const int32_t a = toInt(fields[1]), b = toInt(fields[2]);
        MandatoryTurn(a, b);
        break;
      }
      default:
        break;
    }
  }
  return result;
}

}  // namespace qx
