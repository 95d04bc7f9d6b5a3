// What render setup asks of the services that keep their own state: the sampling tables and
// pattern caches, the shaders' message banks, the AOV registry, the lights and their tree, the
// texture system, and the render run that follows setup in image mode. Setup decides when each
// of them is made and released; how it is made is the service's business.
#pragma once

#include <cstdint>

struct KtNode;

namespace kivrel {

struct MemPool;
struct MessageBank;
struct OptionsData;
struct RenderContext;
struct Universe;
class SamplingManager;

// The message bank that every first render gives each thread: 64 empty slots carved from the
// pool. Null when the pool has no room (the pool reports it).
MessageBank* CreateMessageBank(MemPool* pool);

// The AA position and lens patterns of the context (aa_per_axis squared points each). Frees
// the holders of the previous render first; a holder that cannot be made stays null.
void MakeImagePatterns(RenderContext* context);
void FreeImagePatterns(RenderContext* context);
// The stratum tables of the counts 1 and aa_samples (already clamped).
void BuildStratumTables(int32_t aa_samples);
void FreeStratumTables();
// A thread's empty pattern cache for the render's AA count and the options' seed and pattern.
SamplingManager* CreateSamplingManager(const OptionsData& options, int32_t aa_samples);
void DestroySamplingManager(SamplingManager* manager);
// Destroys every record's pattern cache and the stratum tables. A host's call that samples
// afterwards makes its thread a new cache (RemakeSamplingManager).
void ReleaseSamplingState(RenderContext* context);

// Empties the registry and registers the built-in AOVs in their fixed order.
void RegisterBuiltinAOVs(RenderContext* context);

// Queues on the work scheduler the computation of the influence box of every light that needs
// one for this render; the caller waits for all work.
void SubmitLightInfluenceTasks(Universe* universe);
// Whether the light's influence box has a finite reach (its maximum x below 1e12).
bool LightHasFiniteReach(const KtNode* light);
// Builds the universe's light tree over its n lights; frees the one it holds.
void BuildLightTree(Universe* universe, uint32_t nlights);
void FreeLightTree(Universe* universe);

// Hands the options' texture settings to the texture system, with m open files at most, and
// clears the table of per-thread texture handles.
void ApplyTextureSettings(const OptionsData& options, int32_t max_open_files);

// Prints the end-of-render statistics report when the log asks for statistics. The report
// reads every subsystem, so it lives with the session, which installs it at begin; without
// one installed nothing is printed.
void PrintStatisticsReport();
using StatisticsReport = void (*)();
void SetStatisticsReport(StatisticsReport report);

// Renders the camera passes of the output statements. Its result is the render's result when
// it is not 0. It takes back the log indentation that setup leaves open for it.
int32_t RenderRun(RenderContext* context);

}  // namespace kivrel
