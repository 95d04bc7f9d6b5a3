// Parameter declarations: the name check and the record maker that the exported
// declaration calls and the built-in installer share.
#pragma once

#include <cstdint>

#include "ki/params.h"

typedef struct KtMetaDataStore KtMetaDataStore;

namespace kivrel {

// True when the name may be declared into the list: not null, shorter than 4096 characters,
// a letter or '_' first and letters, digits and '_' after, and not declared in the list
// already (a null list skips that check). Refusals other than a null name are logged.
bool CheckParamDeclaration(KtList* params, const char* name);

// A new declaration with the interned name, a copy of the default and zero enum list, mask
// and bit; null after the allocation message.
KtParamEntry* MakeParamEntry(const char* name, uint16_t type, uint16_t index, const KtParamValue* def,
                             int offset);

// Checks the name and appends a declaration to the list; false when refused. A refused
// declaration releases the array or matrix its default owns.
bool DeclareParam(KtList* params, const char* name, uint16_t type, const KtParamValue& def, int offset,
                  uint16_t array_type = 0, const char** enum_list = nullptr, uint32_t mask = 0,
                  uint32_t bit = 0);

// Frees what a declaration's default owns: the array of an ARRAY, the block of a MATRIX.
void FreeParamDefault(KtParamEntry* p);

// A POINTER parameter that the library calls as code, or reads as a structure of its own
// rather than as a node, takes its value from the host's calls alone: a node named in scene
// text, by a node reference or through a link would be called or read as what it is not. A
// node type marks such a parameter from its parameters method (hidden metadata).
void DeclareHostPointer(KtMetaDataStore* mds, const char* param);
// Whether the selector ("callback", "list[2]", ...) names such a parameter of the node.
bool IsHostPointer(const KtNode* node, const char* selector);

}  // namespace kivrel
