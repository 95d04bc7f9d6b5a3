// The built-in node types and nodes of every session.
#pragma once

namespace kivrel {

struct Universe;

// Installs the built-in node types, in the order of their table.
void InstallBuiltinNodeTypes();
// Makes the scene root "root", the default shader "ki_default_reflection_shader" and, last,
// the options node "options".
void CreateRootAndDefaultShader(Universe* universe);
void CreateOptionsNode(Universe* universe);

}  // namespace kivrel
