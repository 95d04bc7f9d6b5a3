// Durations as text for the log and the statistics report: h:mm:ss or m:ss, with up to three
// fraction digits, cut and never rounded.
#pragma once

#include <cstdint>

namespace kivrel {

class TimeString {
 public:
  enum Pad : uint32_t { kPadNone = 0, kPadZeros = 1, kPadSpaces = 2 };

  // Fills the buffer and returns it. Zero padding always shows hours; space padding aligns
  // durations up to 99 hours to eight characters. Fraction digits 0 to 3; others give 3.
  const char* format(uint64_t usecs, uint32_t pad, int32_t ms_digits);
  const char* c_str() const { return text_; }

 private:
  char text_[48] = {};
};

}  // namespace kivrel
