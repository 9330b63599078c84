// The date and time at which the program was built, for the About box:
// "Jul 30 2010" (one blank before a one-digit day) and "20:31:42".
#pragma once

extern const char* const kBuildDate;
extern const char* const kBuildTime;
