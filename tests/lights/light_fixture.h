// Lights updated as render setup updates them, and a shading point on thread 0 at which their
// methods are called directly.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ki.h"
#include "ki/light.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {

class LightTest : public ShadingTest {
 protected:
  // Loads a scene text as a host would; false when it does not load.
  static bool LoadText(const std::string& text) {
    char path[] = "/tmp/ki_light_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
    unlink(path);
    return loaded;
  }
  // The light of a one-node text, initialised and updated: the node of that name.
  static KtNode* Light(const std::string& text, const char* name = "l") {
    if (!LoadText(text)) return nullptr;
    KtNode* light = KiNodeLookUpByName(name);
    if (light) UpdateNode(light);
    return light;
  }
  static const LightData* Head(const KtNode* light) { return LightDataOf(light); }
  static const KtLightMethods* Methods(const KtNode* light) { return LightMethodsOf(light); }

  // A surface point with the given normal, as the light loop sees it at a camera hit; it
  // replaces the point of the previous call.
  KtShaderGlobals* At(KtPoint p, KtVector n = {0, 0, 1}, float time = 0) {
    KiShaderGlobalsDestroy(sg_);
    KtShaderGlobals* sg = Context();
    sg->point = p;
    sg->normal = sg->normal_facing = sg->geo_normal = sg->geo_normal_facing = sg->normal_unbumped = n;
    sg->hemisphere_lighting = 1;
    sg->time = time;
    sg->hit_data->light_loop.current.mis = 1;
    return sg;
  }

  struct Sampled {
    bool ok = false;
    KtRGB radiance{};
    KtVector dir{};
    float distance = 0, density = 1;
  };
  // prepare, then one sample for the pair.
  static Sampled PrepareAndSample(const KtNode* light, KtShaderGlobals* sg, KtPoint2 pair = {0.5f, 0.5f},
                                  void** record = nullptr) {
    Sampled s;
    void* data = nullptr;
    if (!Methods(light)->prepare(light, sg, &data)) return s;
    if (record) *record = data;
    s.ok = Methods(light)->sample(light, sg, data, &s.radiance, &s.dir, &s.distance, &s.density, pair);
    return s;
  }
};

}  // namespace kivrel::testing
