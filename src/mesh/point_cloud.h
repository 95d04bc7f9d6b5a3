// The point cloud of a polygon mesh: the record that hangs on the mesh's shape data, the
// generator that the threads asking for it share while it is being built, and the blue-noise
// machinery (the kd-tree of accepted samples and the work on one slab of the mesh).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ki/point_cloud.h"
#include "ki/types.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "trace/shape_record.h"

namespace kivrel {

// A stored sample: the position in the space the cloud was sampled in, its triangle, the
// weights of the triangle's second and third vertices and the area it stands for.
struct PointCloudSample {
  KtPoint position;
  uint32_t primitive;
  float u, v;
  float area;
};

// Accepted samples of one slab, found by a radius search. A node is a word and a split value:
// the word's top two bits are the axis (3 for a leaf), its low 30 bits the first of an inner
// node's two consecutive children or a leaf's sample.
class SampleKdTree {
 public:
  static constexpr uint32_t kLeaf = 3u, kIndexMask = (1u << 30) - 1;

  SampleKdTree(std::vector<PointCloudSample>* samples, float radius)
      : samples_(samples), r_(radius), r2_(radius * radius) {}

  void insert(const PointCloudSample& sample);
  // A sample closer than the radius to p, or null.
  PointCloudSample* findWithin(const KtPoint& p) const;
  float radius() const { return r_; }

 private:
  struct Node {
    uint32_t word;
    float split;
  };
  static uint32_t AxisOf(const Node& n) { return n.word >> 30; }
  PointCloudSample* search(uint32_t node, const KtPoint& p) const;

  std::vector<Node> nodes_;
  std::vector<PointCloudSample>* samples_;
  float r_, r2_;
};

// One slab of the mesh along the generator's split axis, worked on by exactly one participant.
struct PointCloudSlab {
  std::vector<uint32_t> triangles;
  std::vector<PointCloudSample> accepted;
  uint32_t rejections = 0;
};

// The corners of a triangle in the sampling space and the ratio of its world area to its area
// there (1 without reference positions).
struct SlabTriangle {
  KtPoint p[3];
  float area_ratio;
};

// What the blue-noise work reads of the mesh, so that it can be tested on triangles alone.
struct CloudTriangleSource {
  const void* context;
  bool (*triangle)(const void* context, uint32_t index, SlabTriangle* out);
};

enum class SlabResult : uint8_t { kDone, kAborted, kNoMemory };

// Samples one slab with minimum spacing s: its triangles shuffled, 10 m candidates of the code-7
// pattern, each kept or merged into the accepted sample within the tree's radius.
SlabResult SampleSlab(PointCloudSlab* slab, const CloudTriangleSource& source, float spacing);

// The 32-bit mix behind the two shuffles of the slab work.
struct ShuffleKeys {
  uint32_t k1, k2, k3, k4;
};
inline constexpr ShuffleKeys kTriangleShuffle{0xC989B783u, 0x4901E105u, 0xBD5B7E96u, 0xD27F861Au};
inline constexpr ShuffleKeys kCandidateShuffle{0xC989F8B8u, 0x48F193C5u, 0xBD5B82DEu, 0xD27F492Du};
uint32_t ShuffleHash(uint32_t y, const ShuffleKeys& k);

// The record behind a mesh's cloud and the block its construction shares.
struct PointCloudGenerator;

struct PointCloud {
  PointCloudSample* samples = nullptr;  // exactly sized once complete
  uint32_t count = 0;
  uint32_t creator = 0;
  PointCloudGenerator* generator = nullptr;  // guarded by `lock`; null once complete
  std::atomic<uint32_t> lock{0};
  std::atomic<bool> detached{false};  // an aborted construction: the next request rebuilds
  PointCloud* retired = nullptr;      // earlier detached clouds, freed with the mesh
  const KtNode* node = nullptr;
  const PolyMesh* mesh = nullptr;
  const KtPoint* pref = nullptr;
  float key_time = 0;
  float mean_radius = 0;
  KtMatrix matrix, inverse;
};

struct alignas(64) PointCloudGenerator {
  int distribution = 0;
  uint32_t axis = 0;
  float spacing = 0, extent = 0;
  KtPoint min{}, max{};
  uint64_t start_us = 0;
  std::vector<PointCloudSlab> slabs;
  std::vector<PointCloudSample> gathered;
  std::atomic<uint32_t> next_slab{0}, participants{0}, done{0}, left{0};
  std::atomic<bool> aborted{false};  // a participant stopped for the render's abort
  std::atomic<bool> failed{false};   // a participant ran out of memory: the cloud stays empty
  void* block = nullptr;             // the allocation the record was placed in
};

// The corners of a triangle at the cloud's key time, in world space; its reference points.
void WorldCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]);
void PrefCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]);
// Half the length of the cross product of two edges, in double precision.
double TriangleArea(const KtPoint p[3]);

// The centroid distributions, run by the creating thread alone into the generator's samples.
void TriangleCentroids(PointCloud* cloud, PointCloudGenerator* g);
void PolygonCentroids(PointCloud* cloud, PointCloudGenerator* g);

// The cloud of the context's mesh, made and built at the first request; null for a context
// whose object is no prepared polygon mesh, or when the render is aborted before any cloud exists.
PointCloud* PointCloudCreate(const KtShaderGlobals* sg, int distribution, float spacing);

// Frees the clouds of a mesh's shape data, for the mesh's finish.
void PointCloudsRelease(KtShapeData* shape);

}  // namespace kivrel
