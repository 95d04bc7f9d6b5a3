// The change of axes that both sky shaders apply to view directions: a direction d becomes
// (d·X, d·Y, d·Z) for the node's "X", "Y" and "Z" vectors, read from its value block.
#pragma once

#include "ki/math.h"
#include "ki/types.h"
#include "trace/shader_eval.h"

namespace kivrel {

// The axis matrix of the vectors in value slots x, x + 1 and x + 2 of the node.
inline void SkyAxisMatrix(const KtNode* node, int x, KtMatrix out) {
  const KtVector X = ShaderParamSlot(node, x)->VEC, Y = ShaderParamSlot(node, x + 1)->VEC,
                 Z = ShaderParamSlot(node, x + 2)->VEC;
  const float rows[4][4] = {{X.x, Y.x, Z.x, 0}, {X.y, Y.y, Z.y, 0}, {X.z, Y.z, Z.z, 0}, {0, 0, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = rows[i][j];
}

// d times the upper 3 by 3 part of m.
inline KtVector SkyDirection(const KtMatrix m, const KtVector& d) {
  return {d.x * m[0][0] + d.y * m[1][0] + d.z * m[2][0], d.x * m[0][1] + d.y * m[1][1] + d.z * m[2][1],
          d.x * m[0][2] + d.y * m[1][2] + d.z * m[2][2]};
}

}  // namespace kivrel
