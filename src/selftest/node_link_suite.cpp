// Node suite: links from a shader's output, or one component of it, into the parameters of
// another node; which are made, which are refused and what they replace, and what an unlink
// removes.
#define KI_TEST_FUNCTION ki_function

#include "ki/link.h"
#include "ki/metadata.h"
#include "ki/node.h"
#include "selftest/node_suite.h"

namespace kivrel::selftest {

// The steps share one lambert and one image, so each starts from the links the step before it
// left. "Kd" is linked once and stays linked to the end, where the refusals are checked against
// it.
KI_SELFTEST(NodeTestLink) {
  InstallBogusNodeType();
  KtNode* lambert = KiNode("lambert");
  KtNode* image = KiNode("image");

  KI_ASSERT_NULL(KiNodeGetPtr(lambert, "@before"));
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "@before"));
  // "@before" takes a link by the same calls as an ordinary parameter.
  KiNodeLink(image, "@before", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "@before"));

  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd"));
  KiNodeLink(image, "Kd", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd"));

  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd_color"));
  KiNodeLink(image, "Kd_color", lambert);
  KI_ASSERT_TRUE(KiNodeIsLinked(lambert, "Kd_color"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color"));
  // A link to the whole parameter does not count as a link to its components, so asking about
  // "Kd_color.g" finds none.
  KI_ASSERT_FALSE(KiNodeIsLinked(lambert, "Kd_color.g"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.g"));

  KiNodeUnlink(lambert, "Kd_color");
  KI_ASSERT_TRUE(KiNodeLink(image, "Kd_color", lambert));
  KI_ASSERT_TRUE(KiNodeIsLinked(lambert, "Kd_color"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color"));
  KI_ASSERT_FALSE(KiNodeIsLinked(lambert, "Kd_color.r"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.r"));

  // A component link replaces the whole link; an RGB input has only r, g and b.
  KI_ASSERT_TRUE(KiNodeLink(image, "Kd_color.g", lambert));
  KI_ASSERT_FALSE(KiNodeLink(image, "Kd_color.x", lambert));
  KI_ASSERT_FALSE(KiNodeLink(image, "Kd_color.h", lambert));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color.g"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.r"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color"));
  KI_ASSERT_TRUE(KiNodeIsLinked(lambert, "Kd_color.g"));
  KI_ASSERT_FALSE(KiNodeIsLinked(lambert, "Kd_color.r"));
  // The two queries differ here. KiNodeIsLinked is true for the parameter when a component is
  // linked, while KiNodeGetLink on the parameter reports only a link to the whole and so gave null
  // above.
  KI_ASSERT_TRUE(KiNodeIsLinked(lambert, "Kd_color"));

  KiNodeUnlink(lambert, "Kd_color");
  // Here the component is on the source side: the image's "r" output feeds the whole colour. The
  // next call replaces that link with one to the green input alone.
  KI_ASSERT_TRUE(KiNodeLinkOutput(image, "r", lambert, "Kd_color"));
  KI_ASSERT_TRUE(KiNodeLinkOutput(image, "r", lambert, "Kd_color.g"));
  // The unknown output names are refused without disturbing the link to "Kd_color.g", which the
  // following checks still find.
  KI_ASSERT_FALSE(KiNodeLinkOutput(image, "x", lambert, "Kd_color"));
  KI_ASSERT_FALSE(KiNodeLinkOutput(image, "h", lambert, "Kd_color"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color.g"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.r"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color"));

  KtNode* bogus = KiNode("bogus");
  // An array takes links by element and not as a whole, and an index is refused on "color_3",
  // which is an RGB and not an array.
  KI_ASSERT_FALSE(KiNodeLinkOutput(image, "r", bogus, "rotate"));
  KI_ASSERT_FALSE(KiNodeLinkOutput(image, "", bogus, "color_3[0]"));
  KI_ASSERT_TRUE(KiNodeLinkOutput(image, "r", bogus, "rotate[0]"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(bogus, "rotate[0]"));
  // Asking for an element that was never linked gives null, even though the default array has just
  // one element.
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(bogus, "rotate[2]"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(bogus, "rotate"));
  // Unlinking the array by its bare name also removes the link on its element.
  KiNodeUnlink(bogus, "rotate");
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(bogus, "rotate[0]"));

  // Refused links leave the links as they were.
  KiNodeLink(image, "Kd_color", lambert);
  // A null source is refused and does not act as an unlink.
  KiNodeLink(NULL, "Kd_color", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color"));
  KiNodeUnlink(lambert, "Kd_color");
  KiNodeLink(image, "Kd_color", NULL);
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color"));
  // A node cannot be linked to itself, and the attempt leaves the earlier link on "Kd" in place.
  KiNodeLink(lambert, "Kd", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd"));
  KiNodeLink(NULL, "doesnt_exist", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd"));

  // The flag is set on the lambert type, not on this one node, so it comes after the steps that
  // need a link on "Kd_color". That parameter was unlinked above, so null below means the new
  // links were refused, whole and by component.
  KiMetaDataSetBool(KiNodeEntryGetMetaDataStore_private(KiNodeEntryLookUp("lambert")), "Kd_color", "linkable",
                    false);
  KiNodeLink(image, "Kd_color", lambert);
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd_color"));
  KiNodeLink(image, "Kd_color.r", lambert);
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd_color.r"));
  // An empty parameter name is never linked, even though "Kd" on this node still is.
  KI_ASSERT_FALSE(KiNodeIsLinked(lambert, ""));
  KiNodeEntryUninstall("bogus");
}

// Each link is first shown to be absent, then made, then removed, so a null at the end is the work
// of the unlink.
KI_SELFTEST(NodeTestUnlink) {
  KtNode* lambert = KiNode("lambert");
  KtNode* image = KiNode("image");

  KI_ASSERT_NULL(KiNodeGetLink(lambert, "@before"));
  KiNodeLink(image, "@before", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "@before"));
  KiNodeUnlink(lambert, "@before");
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "@before"));

  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd_color"));
  KiNodeLink(image, "Kd_color", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color"));
  // A component of a parameter linked as a whole is not unlinked on its own.
  KiNodeUnlink(lambert, "Kd_color.r");
  KI_ASSERT_NOT_NULL(KiNodeGetLink(lambert, "Kd_color"));
  KiNodeUnlink(lambert, "Kd_color");
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "Kd_color"));

  KiNodeLink(image, "Kd_color.r", lambert);
  // Links to different components exist side by side, and removing the red one must leave the
  // green.
  KiNodeLink(image, "Kd_color.g", lambert);
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color.r"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color.g"));
  KiNodeUnlink(lambert, "Kd_color.r");
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.r"));
  KI_ASSERT_PTR_EQUALS(image, KiNodeGetLink(lambert, "Kd_color.g"));
  // Unlinking by the parameter's name clears the component links that remain.
  KiNodeUnlink(lambert, "Kd_color");
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color.g"));
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetLink(lambert, "Kd_color"));

  // Null arguments in each combination have to be ignored. There is nothing to compare, so these
  // calls pass by returning.
  KiNodeUnlink(NULL, "Kd_color");
  KiNodeUnlink(lambert, NULL);
  KiNodeUnlink(NULL, NULL);
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "doesnt_exist"));
  KiNodeUnlink(lambert, "doesnt_exist");
  KI_ASSERT_NULL(KiNodeGetLink(lambert, "doesnt_exist"));
}

}  // namespace kivrel::selftest
