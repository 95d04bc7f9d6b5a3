/* Scene files: the nodes of the active universe written as ksf text. */
#ifndef KI_KSF_H
#define KI_KSF_H

#include "ki/types.h"

KI_BEGIN_DECLS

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
