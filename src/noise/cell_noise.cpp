// Value noise that is constant over each unit cell: the cell's coordinates hashed to a value
// in [0, 1), or to a vector of such values.
#include <bit>
#include <cstdint>

#include "ki/noise.h"
#include "noise/lattice.h"
#include "sampling/hashes.h"

using kivrel::HashInts3;
using kivrel::LatticeCell;

namespace {

uint32_t Cell(float c) { return LatticeCell(c).cell; }

// Bits 7 to 29 of the hash as the mantissa of a float in [1, 2), less 1: a value in
// [0, 1 - 2^-23] made without a conversion or a division.
float CellUnit(uint32_t h) { return std::bit_cast<float>(((h >> 7) & 0x7FFFFFu) | 0x3F800000u) - 1.0f; }

}  // namespace

KI_API float KiCellNoise2(KtPoint2 p) { return CellUnit(HashInts3(Cell(p.x), Cell(p.y), 0)); }

KI_API float KiCellNoise3(KtPoint p) { return CellUnit(HashInts3(Cell(p.x), Cell(p.y), Cell(p.z))); }

KI_API float KiCellNoise4(KtPoint p, float t) {
  return CellUnit(kivrel::HashInts6(Cell(p.x), Cell(p.y), Cell(p.z), Cell(t), 0, 0));
}

KI_API KtPoint2 KiVCellNoise2(KtPoint2 p) {
  uint32_t x = Cell(p.x), y = Cell(p.y);
  return {CellUnit(HashInts3(x, y, 1)), CellUnit(HashInts3(x, y, 2))};
}

// The cell's hash seeds three more, one a component; t takes the first word in four
// dimensions, so a t in [0, 1) gives the three-dimensional vector.
static KtVector CellVector(uint32_t first, uint32_t h) {
  return {CellUnit(HashInts3(first, h, 1)), CellUnit(HashInts3(first, h, 2)),
          CellUnit(HashInts3(first, h, 3))};
}

KI_API KtVector KiVCellNoise3(KtPoint p) { return CellVector(0, HashInts3(Cell(p.x), Cell(p.y), Cell(p.z))); }

KI_API KtVector KiVCellNoise4(KtPoint p, float t) {
  return CellVector(Cell(t), HashInts3(Cell(p.x), Cell(p.y), Cell(p.z)));
}
