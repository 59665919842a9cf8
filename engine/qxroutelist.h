// Route lists: helpers of the layer rows that callers and tests share.
#pragma once

#include <string>

namespace qx::routelist {

// Clock text of a date-and-time value (days; its fraction is the time of day): format 1 "H:MM"
// on the 24-hour clock, 2 "H:MM AM" / "H:MM PM" on the 12-hour clock, 3 the value as a number.
// Minutes are rounded (ties to even); 60 minutes become the next hour, after 23 comes 0.
std::string ClockText(double value, int format);

// A text field of an attribute row: enclosed in double quotes, inner quotes doubled so that the
// row splitter keeps the field whole.
std::string QuotedField(const std::string& text);

}  // namespace qx::routelist
