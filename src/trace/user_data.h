// User data at a shading point. The shapes describe the hit primitive in an interpolation
// record, kept in the hit data: the vertices that carry the point with their weights, and the
// primitive for per-primitive values.
#pragma once

#include <cstdint>

#include "ki/shader_globals.h"
#include "ki/user_params.h"

namespace kivrel {

struct MemPool;

struct UserDataTerm {
  uint32_t vertex;       // into varying arrays
  uint32_t face_vertex;  // into the index array of an indexed parameter
  float weight;
};

// Arrays that a shape holds in place of one of its node's varying or indexed user arrays: a
// subdivided mesh whose node keeps the arrays it was given, for the scene writer, keeps its
// refined user data here.
struct UserDataArrays {
  KtString name;     // of the user parameter
  KtArray* values;   // owned
  KtArray* indices;  // owned: the per-corner indices of an indexed parameter, else null
};
struct UserDataSubstitutes {
  const KtNode* node;  // whose user parameters the arrays stand in for
  uint32_t count;
  UserDataArrays* arrays;
};

// The arrays that stand in for a varying or indexed user parameter, or null when it reads its
// own; never for a parameter of another node.
const UserDataArrays* FindUserDataSubstitute(const UserDataSubstitutes* s, const KtUserParamEntry* r);

struct UserDataContext {
  uint16_t n;           // terms: 3 on a triangle, 1 where nothing is interpolated, 0 for none
  int32_t prim;         // into uniform arrays
  MemPool* pool;        // of the shading point: temporary arrays and matrices
  UserDataTerm* terms;  // n terms, right after the record when made by MakeUserDataContext
  const UserDataSubstitutes* substitutes;  // the shape's own user arrays, or null
};

// A record of n terms, the terms cleared and no substitutes, from the pool; null when it has
// no memory.
UserDataContext* MakeUserDataContext(MemPool* pool, uint16_t n, int32_t prim);

// The value array of a user parameter at the shading point of `c` (which may be null).
const KtArray* UserDataValues(const UserDataContext* c, const KtUserParamEntry* r);

// The user parameter of that name for the shading point: the hit object's, else a constant one
// of the nearest enclosing node; never one that the current shader holds.
const KtUserParamEntry* LookUpUserData(const KtString& name, const KtShaderGlobals* sg);
// The value at the shading point; see the public queries.
bool GetUserDataValue(const KtString& name, uint8_t type, const KtShaderGlobals* sg, void* out);
bool GetUserDataDerivatives(const KtString& name, uint8_t type, const KtShaderGlobals* sg, void* dx,
                            void* dy);
// acc += w x value for a type that can be interpolated; false (after a warning) for one that
// cannot. An ARRAY accumulator without an array gets one from the pool.
bool AccumulateWeighted(float w, uint8_t type, void* acc, const void* value, MemPool* pool);

}  // namespace kivrel
