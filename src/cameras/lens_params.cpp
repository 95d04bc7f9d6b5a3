// The aperture parameters of the cameras with a lens, with the names they once had.
#include "cameras/camera_type.h"
#include "core/strings.h"
#include "ki/params.h"
#include "scene/metadata_store.h"

namespace kivrel {

// Declaration order fixes the parameter indices: persp_camera declares two parameters before
// calling this, so these six take 2 to 7 and its kUvRemap is 8. Adding, removing or moving one
// here means changing the indices that cameras hard-code.
void DeclareLensParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, -1, "focus_distance", KiArray(1, 1, KI_TYPE_FLOAT, 1.0));
  KiNodeParamArray(params, -1, "aperture_size", KiArray(1, 1, KI_TYPE_FLOAT, 0.0));
  KiNodeParamInt(params, -1, "aperture_blades", 0);
  KiNodeParamFlt(params, -1, "aperture_rotation", 0);
  KiNodeParamFlt(params, -1, "aperture_blade_curvature", 0);
  KiNodeParamFlt(params, -1, "aperture_aspect_ratio", 1);
  static const struct {
    const char* param;
    const char* synonym;
  } kSynonyms[] = {
      {"focus_distance", "focal_distance"},
      {"aperture_blades", "aperture_nsides"},
      {"aperture_blade_curvature", "aperture_relax"},
      {"aperture_aspect_ratio", "aperture_ratio"},
  };
  // Old names become metadata on the current parameter, not parameters of their own, so they take
  // up no index.
  for (const auto& s : kSynonyms) MetaDataSetStr(mds, KtString(s.param), ks::_synonym, KtString(s.synonym));
}

}  // namespace kivrel
