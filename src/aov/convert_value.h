// The conversion between parameter types that every AOV write and every linked input uses.
#pragma once

#include <cstdint>

namespace kivrel {

// Writes `source`, read as type st, into `destination` as type dt. Colours become floats by
// their plain mean; a pair without a rule writes nothing. Both areas are 16-byte values.
void ConvertAOVValue(void* destination, uint8_t dt, const void* source, uint8_t st);

}  // namespace kivrel
