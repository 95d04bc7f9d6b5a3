/* Scene files: the nodes of the active universe written as ksf text. */
#ifndef KI_KSF_H
#define KI_KSF_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* Loads a scene file into the active universe: the nodes of the types in mask (KI_NODE_*), the
 * files it includes, and its overrides. "-" reads standard input and "|command" the output of a
 * command line; a name ending in ".gz", or found only with that suffix added, is read as gzip;
 * a relative name not found as given is looked for in the options' "procedural_searchpath".
 * References to nodes defined later in the file, or in an included file, are settled when the
 * file ends. 0 on success; -1 without an active universe, when the file cannot be opened or
 * read, when an include fails, or when a stop signal cut the load short. */
KI_VISIBLE int KiKSFLoad(const char* filename, uint32_t mask);

/* Writes every node whose type has a bit in common with mask (KI_NODE_*) to the file: gzip-
 * compressed for a name ending in ".gz", standard output for "-"; a pipe is refused. With
 * binary set, large numeric arrays are written base85-encoded. open_procs writes the contents
 * of procedurals in their place. Without the option "preserve_scene_data" (and without
 * open_procs) the array data of each written node is released, and the scene can no longer be
 * rendered. 0 on success; -1 without an active universe or file name, when the file cannot be
 * opened, or when any write, the flush or the close fails. */
KI_VISIBLE int KiKSFWrite(const char* filename, uint32_t mask, bool open_procs, bool binary);

KI_END_DECLS

#endif
