/* Links: a parameter of one node (the target) takes its value from the output of another
 * node (the source) when it is shaded.
 *
 * A target is named by a selector: "name", "name[index]" (one element of an ARRAY
 * parameter), "name.c" or "name[index].c" (one component: r, g, b, a of a colour, x, y, z of
 * a vector, point or point2). The pseudo-parameter "@before" of a shader names the shader
 * evaluated before it. A source output is the whole output or one component letter. */
#ifndef KI_LINK_H
#define KI_LINK_H

#include "params.h"

KI_BEGIN_DECLS

/* Links the whole output of src into the target's selector. A component link replaces a
 * link of the whole parameter; links of different components coexist. A refused link logs
 * a warning, returns false and leaves the target's links as they were; so does a link that
 * would make a node depend on itself. */
KI_VISIBLE bool KiNodeLink(KtNode* src, const char* input, KtNode* target);
/* The same with one component of the source's output ("r", "x", ...); a null or empty
 * output links the whole output. */
KI_VISIBLE bool KiNodeLinkOutput(KtNode* src, const char* output, KtNode* target, const char* input);
/* Removes the link of a parameter (with its component and element links), of one element
 * or of one component. A component of a parameter linked as a whole cannot be unlinked
 * alone. */
KI_VISIBLE bool KiNodeUnlink(KtNode* node, const char* input);
/* Whether anything is linked at the selector: a parameter counts as linked through any of
 * its components or elements, a component only through its own link. */
KI_VISIBLE bool KiNodeIsLinked(const KtNode* node, const char* input);
/* The source linked at exactly that selector, or null; *comp receives the source component
 * (0 to 3) or -1 for the whole output. comp may be null. */
#ifdef __cplusplus
KI_VISIBLE KtNode* KiNodeGetLink(const KtNode* node, const char* input, int* comp = NULL);
#else
KI_VISIBLE KtNode* KiNodeGetLink(const KtNode* node, const char* input, int* comp);
#endif

KI_END_DECLS

#endif
