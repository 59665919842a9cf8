/*
 * Turns one or two columns of an attribute table into a text file, one output line per record. The
 * extension picks the path: lines of a .MID table are cut by the comma-text splitter and their
 * fields copied as text, other tables go through TDatFile and come out as integers. Both paths
 * write to the same atomic file, which is published only after the last record, so an early return
 * or an exception leaves before that step. Failures inside the loops travel as exceptions and
 * become result codes at the end of ExtractColumns.
 */
#include "builder/qxextract.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/qxascii.h"
#include "builder/qxbuildfile.h"
#include "common/platform/qxatomicfile.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "engine/qxmain2.h"

namespace qx::builder {

namespace {

// Tabs and other control characters count as blanks. The cast keeps bytes from 128 up, negative
// where char is signed, from passing as blanks; a zero byte stays part of its field.
bool Space(char c) { return c != 0 && static_cast<unsigned char>(c) <= ' '; }

// The dot stays in the result, as in ".MID". A dot before the last slash belongs to a folder name,
// so "a.b/c" has no extension.
std::string UpperExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return ascii::Upper(path.substr(dot));
}

struct EExtract {
  int32_t code;
  std::string what;
};

// The fields of a comma text into `fields` (whose room is kept from line to line), from the first
// on until the line ends or at least `most` fields are there: the fields it gives are the first
// ones of the whole split, and all of them when the line has fewer than `most`.
void SplitFields(const std::string& line, size_t most, std::vector<std::string>& fields) {
  fields.clear();
  const size_t n = line.size();
  size_t i = 0;
  auto skipSpace = [&]() {
    while (i < n && Space(line[i])) ++i;
  };
  skipSpace();
  while (i < n && fields.size() < most) {
    std::string field;
    if (line[i] == '"') {
      ++i;
      // A quoted field without its closing quote runs to the end of the line, commas and blanks
      // included.
      while (i < n) {
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
    } else {
      // A comma met at once gives an empty run, so "a,,b" yields "a", "" and "b".
      const size_t start = i;
      while (i < n && !Space(line[i]) && line[i] != ',') ++i;
      field = line.substr(start, i - start);
    }
    fields.push_back(std::move(field));
    skipSpace();
    if (i < n && line[i] == ',') {
      // The loop ends with the line, so the empty field after a final comma has to be added here:
      // "a," yields "a" and "".
      if (i + 1 == n) fields.emplace_back();
      ++i;
      skipSpace();
    }
  }
}

}  // namespace

std::vector<std::string> SplitCommaText(const std::string& line) {
  std::vector<std::string> fields;
  SplitFields(line, std::numeric_limits<size_t>::max(), fields);
  return fields;
}

int32_t ExtractColumns(int32_t colA, int32_t colB, const std::string& dataFile, const std::string& outFile,
                       std::string* error) {
  auto fail = [&](int32_t code, const std::string& what) {
    if (error) *error = what;
    return code;
  };
  if (colA < 1 || (colB != -1 && colB < 1))
    return fail(err::OutOfBounds, "column " + std::to_string(colA < 1 ? colA : colB) + " is not a column number");
  try {
    platform::AtomicFile out;
    std::string line;
    auto put = [&](const std::string& text) {
      if (!out.AppendText(text)) throw EExtract{err::FileError, "cannot write " + outFile + ": " + out.Error()};
    };
    if (!out.Create(outFile)) return fail(err::FileError, "cannot create " + outFile + ": " + out.Error());
    if (UpperExtension(dataFile) == ".MID") {
      TStringsFileStream lines(dataFile);
      // Only the fields up to the last column taken are split off.
      const size_t needed = static_cast<size_t>(std::max(colA, colB));
      std::vector<std::string> fields;
      std::string text;
      int64_t number = 0;
      while (!lines.Eof()) {
        lines.ReadLine(text);
        SplitFields(text, needed, fields);
        ++number;
        for (int32_t c : {colA, colB}) {
          if (c == -1) continue;
          if (static_cast<size_t>(c) > fields.size())
            throw EExtract{err::OutOfBounds, "line " + std::to_string(number) + " of " + dataFile + " has " +
                                                 std::to_string(fields.size()) + " fields, not " + std::to_string(c)};
        }
        line = fields[static_cast<size_t>(colA) - 1];
        if (colB != -1) line += " " + fields[static_cast<size_t>(colB) - 1];
        put(line + "\r\n");
      }
    } else {
      TDatFile table;
      table.OpenForRead(dataFile);
      if (!table.Opened()) return fail(err::FileError, "cannot read the table " + dataFile);
      // One check before the loop is enough, as the fields belong to the table and not to the
      // record. It also keeps the casts to uint16_t below exact.
      for (int32_t c : {colA, colB})
        if (c != -1 && c > table.FieldCount())
          return fail(err::OutOfBounds, dataFile + " has " + std::to_string(table.FieldCount()) + " fields, not " +
                                            std::to_string(c));
      for (int32_t r = 1; r <= table.RecordCount(); ++r) {
        line = std::to_string(table.GetInteger(static_cast<uint16_t>(colA), r));
        if (colB != -1) line += " " + std::to_string(table.GetInteger(static_cast<uint16_t>(colB), r));
        put(line + "\r\n");
      }
    }
    if (!out.Publish()) return fail(err::FileError, "cannot write " + outFile + ": " + out.Error());
    return 0;
  } catch (const EExtract& e) {
    return fail(e.code, e.what);
  } catch (const EStreamError& e) {
    return fail(err::FileError, e.what());
  } catch (const EConvertError& e) {
    // EConvertError is a std::exception too, so it has to be caught before the general handler for
    // the table's name to get into the message.
    return fail(err::General, std::string(dataFile) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    return fail(err::OutOfMemory, "out of memory");
  } catch (const std::exception& e) {
    return fail(err::General, e.what());
  }
}

}  // namespace qx::builder
