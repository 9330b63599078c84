// The build stamp: the date and time at which this file was compiled. The
// program's CMake list compiles it afresh as the first step of every link of
// Tarnwick.exe.
#include "ui/build_stamp.h"

namespace {

// __DATE__ pads a one-digit day with a blank ("Jul  3 2010"); the About box
// shows "Jul 3 2010".
struct BuildDateText {
  char Text[sizeof(__DATE__)];
  constexpr BuildDateText() : Text() {
    const char* date = __DATE__;
    int out = 0;
    for (int in = 0; date[in] != '\0'; ++in) {
      if (in == 4 && date[in] == ' ') continue;
      Text[out++] = date[in];
    }
    Text[out] = '\0';
  }
};
constexpr BuildDateText kDate;

}  // namespace

const char* const kBuildDate = kDate.Text;
const char* const kBuildTime = __TIME__;
