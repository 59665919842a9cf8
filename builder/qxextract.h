// Columns of a layer's attribute table written to a text file, one line per record, for the
// builds that read text (z-levels, node identifiers, and the per-link files of MIF/MID layers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::builder {

// Writes column `colA` and, unless `colB` is -1, a blank and column `colB` of every record of
// `dataFile` to `outFile` (lines end with CR LF). A .MID table (by its extension) is read as comma
// text, each field as written; any other table with TDatFile, each field as an integer. Columns
// count from 1. The file is written under a temporary name and renamed into place. 0;
// err::OutOfBounds a column outside the table (or outside a .MID line, whose number is named in
// `error`); err::FileError the table cannot be read or the file cannot be written; err::General a
// value that is not a number.
int32_t ExtractColumns(int32_t colA, int32_t colB, const std::string& dataFile, const std::string& outFile,
                       std::string* error = nullptr);

// The fields of a comma text: separated by commas or blanks (blanks around separators are
// dropped), a field in double quotes kept whole without its quotes (a doubled quote inside
// stands for one), an empty field between two commas and after a final comma kept.
std::vector<std::string> SplitCommaText(const std::string& line);

}  // namespace qx::builder
