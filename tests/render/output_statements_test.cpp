// Output statements: what each form becomes, the statements that are dropped and why, the
// one-output drivers, the filter margin, the listing, and the errors that stop a render.
#include <gtest/gtest.h>

#include <string>

#include "aov/output_registry.h"
#include "render/output_fixture.h"
#include "render/render_run.h"

namespace kivrel::testing {
namespace {

// The camera pass test gives this one function to its three filters, so that only their widths can
// set them apart.
float Weight(float, float, float) { return 1; }

// Tests the parser directly, without rendering an image. A successful Parse leaves a registry in
// the render context, and a test destroys it before parsing again; TearDown takes care of the last
// one. The short node names made in SetUp are the words used in the statements.
class OutputStatementsTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    Make("probe_camera", "cam2");
    Make("probe_display", "d");
    Make("probe_file", "fd");
    Make("probe_raw", "raw");
    Make("probe_empty_raw", "emptyraw");
    Make("probe_recordless", "recordless");
    Make("probe_filter", "f");
    Make("probe_shader", "shader");
  }

  // Parses the statements in a scene that a free render has prepared (records made).
  int32_t Parse(std::initializer_list<const char*> statements) {
    // The statements go in before the free render, and the registry is built only by the last
    // call, whose result is returned.
    SetOutputs(statements);
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // Drops what was logged up to here, so that the message counts of a test belong to this parse.
    // Listing depends on it: it expects 0 of a line that its previous parse logged once.
    Forget();
    // The region that an image render of the whole image sets before it parses.
    Context().region_width = KiNodeGetInt(options, "xres");
    Context().region_height = KiNodeGetInt(options, "yres");
    return ParseOutputStatements(&Context());
  }
  // Valid only between a Parse that returned 0 and DestroyOutputRegistry, since the pointer is
  // null otherwise.
  const OutputRegistry& Registry() { return *Context().output_registry; }
  // A negative slot turns into a huge index in the cast, and at() then throws instead of reading
  // outside the vector.
  std::string SlotName(int32_t slot) { return Registry().layout.slots.at(size_t(slot)).name.c_str(); }
  uint8_t SlotType(int32_t slot) { return Registry().layout.slots.at(size_t(slot)).type; }
  void TearDown() override {
    // Also reached when the test has already destroyed its registry or never made one.
    DestroyOutputRegistry(&Context());
    OutputTest::TearDown();
  }
};

// The number of words decides the form: 4 for a filtered output and 1 for a raw one, each with one
// more when a camera leads. That leaves 3 and 6 as wrong numbers, while an empty statement is
// dropped without a message.
TEST_F(OutputStatementsTest, EachFormAndEachReasonToDropOne) {
  const struct {
    const char* statement;
    bool kept;
    int severity;         // of the message the statement gives, or 0 for none
    const char* message;  // exact text
  } kCases[] = {
      {"RGBA RGBA f d", true, 0, ""},
      {"cam RGBA RGBA f d", true, 0, ""},
      {"RGB RGB f d", true, KI_SEVERITY_WARNING,
       "[aov] \"RGB\" is no longer a built-in AOV, redirecting to \"RGBA\" instead"},
      {"raw", true, 0, ""},
      {"cam raw", true, 0, ""},
      {"N VECTOR f raw", true, 0, ""},
      {"", false, 0, ""},
      {"a b c", false, KI_SEVERITY_WARNING,
       "[aov] unable to parse output line, found wrong number of tokens"},
      {"a b c d e f", false, KI_SEVERITY_WARNING,
       "[aov] unable to parse output line, found wrong number of tokens"},
      {"shader RGBA RGBA f d", false, KI_SEVERITY_ERROR, "[aov] output references a non-camera node: shader"},
      {"nobody raw", false, KI_SEVERITY_ERROR, "[aov] output references a non-camera node: nobody"},
      {"RGBA RGBA f nothing", false, KI_SEVERITY_ERROR, "[aov] output references a non-driver node: nothing"},
      {"RGBA RGBA f f", false, KI_SEVERITY_ERROR, "[aov] output references a non-driver node: f"},
      {"RGBA RGBA f recordless", false, KI_SEVERITY_ERROR,
       "[aov] output references a non-driver node: recordless"},
      {"RGBA RGBA d d", false, KI_SEVERITY_WARNING, "[aov] output references a non-filter node: d"},
      {"RGBA STRING f d", false, KI_SEVERITY_WARNING,
       "[aov] output requires illegal type \"STRING\" for AOV \"RGBA\""},
      {"flag BOOL f d", false, KI_SEVERITY_WARNING, "[aov] filter \"f\" does not support BOOL inputs"},
      {"v VECTOR f d", false, KI_SEVERITY_WARNING, "[aov] driver \"d\" does not support VECTOR pixels"},
      {"d", false, KI_SEVERITY_WARNING, "[aov] output references a non-raw driver without filtered input: d"},
      // A raw driver that requires nothing has nothing to receive from a raw statement.
      {"emptyraw", false, KI_SEVERITY_WARNING,
       "[aov] output references a non-raw driver without filtered input: emptyraw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.statement);
    // Dropping a statement is not a failure of the parse: the result is 0 even when no output is
    // left.
    ASSERT_EQ(Parse({c.statement}), 0);
    EXPECT_EQ(Registry().outputs.size(), c.kept ? 1u : 0u);
    if (c.severity) {
      EXPECT_EQ(Logged(c.severity, c.message), 1);
    }
    DestroyOutputRegistry(&Context());
  }
}

TEST_F(OutputStatementsTest, RecordsOfTheForms) {
  // The records keep the order of the statements, so out[0] to out[3] below are these four from
  // left to right.
  ASSERT_EQ(Parse({"RGB RGB f d", "Z RGB f fd", "cam2 raw", "N POINT f raw"}), 0);
  const std::vector<OutputRecord>& out = Registry().outputs;
  ASSERT_EQ(out.size(), 4u);

  EXPECT_EQ(SlotName(out[0].slot), "RGBA") << "the redirect renames the AOV";
  EXPECT_EQ(SlotType(out[0].slot), KI_TYPE_RGBA);
  EXPECT_EQ(out[0].pixel_type, KI_TYPE_RGBA);
  EXPECT_EQ(out[0].raw, 0);
  EXPECT_EQ(out[0].camera, camera) << "the options' camera by default";

  EXPECT_EQ(SlotName(out[1].slot), "Z");
  EXPECT_EQ(SlotType(out[1].slot), KI_TYPE_RGB) << "only the AOV named RGB is redirected";

  EXPECT_EQ(out[2].raw, 1);
  EXPECT_EQ(out[2].pixel_type, KI_TYPE_NONE);
  EXPECT_EQ(out[2].filter, nullptr);
  EXPECT_EQ(SlotName(out[2].slot), "Z") << "the driver's first required AOV";
  // In a raw statement both slots are the same. In the filtered statement to the same driver,
  // out[3], they part: slot is the N that was asked for, raw_slot the Z that the driver requires.
  EXPECT_EQ(out[2].raw_slot, out[2].slot);
  EXPECT_EQ(NameOf(out[2].camera), "cam2");

  EXPECT_EQ(out[3].raw, 1) << "a filtered statement to a raw driver";
  EXPECT_EQ(out[3].pixel_type, KI_TYPE_POINT);
  EXPECT_EQ(SlotName(out[3].slot), "N");
  EXPECT_TRUE(Registry().layout.slots[size_t(out[3].slot)].per_depth);
  EXPECT_EQ(SlotName(out[3].raw_slot), "Z");

  // Cameras are listed once, in order of first use: cam comes from the first statement and cam2
  // from the third. The fourth names none and falls back to cam, which adds nothing.
  ASSERT_EQ(Registry().cameras.size(), 2u);
  EXPECT_EQ(Registry().cameras[0], camera);
  EXPECT_EQ(NameOf(Registry().cameras[1]), "cam2");
  // Three drivers for four outputs, as raw receives two of them.
  EXPECT_EQ(Registry().drivers.size(), 3u);
}

TEST_F(OutputStatementsTest, OneOutputDriversTakeOneStatement) {
  EXPECT_EQ(Parse({"RGBA RGBA f d", "Z FLOAT f d"}), KI_RENDER_NO_OUTPUTS);
  EXPECT_EQ(Errors("[aov] more than one output statement was associated with single layer driver: d"), 1);
  // A failed parse leaves no registry behind, so the next Parse can follow without a destroy.
  EXPECT_EQ(Context().output_registry, nullptr);

  ASSERT_EQ(Parse({"RGBA RGBA f fd", "Z FLOAT f fd"}), 0);
  ASSERT_EQ(Registry().drivers.size(), 1u);
  // A driver maps to the indices of its outputs, here both statements.
  EXPECT_EQ(Registry().drivers.begin()->second, (std::vector<uint32_t>{0, 1}));
}

TEST_F(OutputStatementsTest, FilterReach) {
  // The expected values follow (width - 1) / 2, rounded up and not below 0: width 3.5 gives 1.25
  // and so 2, width 0.5 gives less than 0 and so 0. Width 81 comes to exactly 40, and 200 would
  // come to 100 without the limit. With AA at -2 the reach is 0, though the same width of 6
  // reaches 3 at AA 3.
  const struct {
    float width;
    int aa;
    int reach;
  } kCases[] = {{2, 1, 1},
                {1, 1, 0},
                {0.5f, 1, 0},
                {3.5f, 1, 2},
                {6, 3, 3},
                {6, -2, 0},
                // The image is 40 pixels wide: a footprint reaches no further.
                {81, 1, 40},
                {200, 1, 40}};
  KtNode* f = KiNodeLookUpByName("f");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << " at AA " << c.aa);
    // The new width gets into the filter's record through FilterUpdate, so the free render inside
    // Parse must come between this line and the reading of the reach.
    KiNodeSetFlt(f, "width", c.width);
    KiNodeSetInt(options, "AA_samples", c.aa);
    ASSERT_EQ(Parse({"RGBA RGBA f d"}), 0);
    EXPECT_EQ(Registry().filter_reach, c.reach);
    DestroyOutputRegistry(&Context());
  }

  // The margins of round and square filters are kept apart.
  KtNode* round = Make("probe_filter", "round");
  KiNodeSetBool(round, "circle", true);
  KiNodeSetFlt(round, "width", 3);
  KiNodeSetFlt(f, "width", 2);
  KiNodeSetInt(options, "AA_samples", 1);
  ASSERT_EQ(Parse({"RGBA RGBA f fd", "Z FLOAT round fd"}), 0);
  // f has a half width of 1, kept as it is for square filters. round has a radius of 1.5, kept
  // squared as 2.25. Each needs 1 whole pixel by the rule of the table above, and so does the
  // pair.
  EXPECT_EQ(Registry().filter_reach, 1);
  EXPECT_EQ(Registry().square_reach, 1.0f);
  EXPECT_EQ(Registry().circular_reach_sq, 2.25f);
}

// The first parse uses one camera and its lines name none; the second uses two, and there the
// lines name the camera of the output.
TEST_F(OutputStatementsTest, Listing) {
  ASSERT_EQ(Parse({"RGBA RGBA f d", "raw"}), 0);
  EXPECT_EQ(Infos("[aov] registered driver: \"d\" (probe_display)"), 1);
  EXPECT_EQ(Infos("[aov]  * \"RGBA\" of type RGBA filtered by \"f\" (probe_filter)"), 1);
  EXPECT_EQ(Infos("[aov] registered driver: \"raw\" (probe_raw)"), 1);
  EXPECT_EQ(Infos("[aov]  * raw samples"), 1);
  // RGBA and Z; the samples' own position is not counted.
  EXPECT_EQ(Infos("[aov] done preparing 2 AOVs for 2 outputs to 2 drivers (0 deep AOVs)"), 1);
  DestroyOutputRegistry(&Context());

  ASSERT_EQ(Parse({"cam RGBA RGBA f fd", "cam2 N POINT f raw", "cam2 raw"}), 0);
  EXPECT_EQ(Infos("[aov]  * camera \"cam\", \"RGBA\" of type RGBA filtered by \"f\" (probe_filter)"), 1);
  EXPECT_EQ(Infos("[aov]  * deep samples for camera \"cam2\", \"N\" of type POINT filtered by \"f\" "
                  "(probe_filter)"),
            1);
  EXPECT_EQ(Infos("[aov]  * raw samples"), 0) << "shown only for a driver's only output";
  // The AOVs are RGBA, N and the Z that raw requires. N is the deep one, because its filtered
  // statement goes to a raw driver.
  EXPECT_EQ(Infos("[aov] done preparing 3 AOVs for 3 outputs to 2 drivers (1 deep AOV)"), 1);
  DestroyOutputRegistry(&Context());

  ASSERT_EQ(Parse({"Z FLOAT f fd"}), 0);
  // Checks the singular of each noun; a count of 0 takes the plural.
  EXPECT_EQ(Infos("[aov] done preparing 1 AOV for 1 output to 1 driver (0 deep AOVs)"), 1);
}

// The once-per-process errors stop every render they concern, not only the first.
TEST_F(OutputStatementsTest, RepeatedErrorsAbortEveryRender) {
  // In turn: no statements at all, a single statement dropped for its unknown driver, and one file
  // driver fed by two cameras.
  const std::initializer_list<const char*> kCases[] = {
      {}, {"RGBA RGBA f missing"}, {"cam RGBA RGBA f fd", "cam2 Z FLOAT f fd"}};
  for (const auto& statements : kCases) {
    SetOutputs(statements);
    for (int render = 0; render < 2; ++render) {
      SCOPED_TRACE(render);
      EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_ABORTED);
    }
  }
  // The outputs are still those of the last case, two cameras to one driver, so the same
  // statements that aborted above now succeed.
  KiNodeSetBool(options, "abort_on_error", false);
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS) << "unless errors are told not to abort";
  // At most one, not exactly one: the message comes once per process, and an earlier test may have
  // used it up.
  EXPECT_LE(LinesStartingWith("[aov] no valid output statements found"), 1);
  EXPECT_LE(LinesStartingWith("[aov] multiple cameras sent to the same driver"), 1);
}

TEST_F(OutputStatementsTest, CameraPassesGroupWeightedFiltersAlike) {
  KtNode* wide = Make("probe_filter", "wide");
  KiNodeSetFlt(wide, "width", 3);
  Make("probe_filter", "g");
  // fd is fed by two cameras, which aborts a render in the test above, yet the parse itself
  // returns 0. That lets both passes be prepared from one registry.
  ASSERT_EQ(Parse({"RGBA RGBA f fd", "Z FLOAT g fd", "N POINT wide fd", "cam2 P POINT f fd"}), 0);
  for (const char* name : {"f", "g", "wide"}) {
    FilterRecord* r = FilterRecordOf(KiNodeLookUpByName(name));
    // The probe filter has no weight function of its own, so the records are altered by hand. This
    // has to come after Parse, whose render makes the records, and before the passes are prepared.
    r->weighted = 1;
    r->weight = Weight;
  }
  OutputRegistry* registry = Context().output_registry;
  PrepareCameraPass(registry, camera);
  // f and g are different nodes but share width 2 and the weight function, so outputs 0 and 1 fall
  // into one group. wide has width 3 and gets its own.
  ASSERT_EQ(registry->filter_groups.size(), 2u) << "f and g weigh alike; wide does not";
  EXPECT_EQ(registry->filter_groups[0].outputs, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(registry->filter_groups[1].outputs, (std::vector<int32_t>{2}));
  // Runs parallel to outputs: entry 0 is the type of output 0, entry 1 that of output 1.
  EXPECT_EQ(registry->filter_groups[0].pixel_types, (std::vector<uint8_t>{KI_TYPE_RGBA, KI_TYPE_FLOAT}));
  ASSERT_EQ(registry->drivers.size(), 1u);
  // The driver's list holds the outputs of this pass's camera alone; output 3 belongs to cam2 and
  // is left out.
  EXPECT_EQ(registry->drivers.begin()->second, (std::vector<uint32_t>{0, 1, 2}));

  // A second pass on the same registry replaces the groups and driver lists of the first and does
  // not add to them: just output 3 remains, under its index from the parse.
  PrepareCameraPass(registry, KiNodeLookUpByName("cam2"));
  ASSERT_EQ(registry->filter_groups.size(), 1u);
  EXPECT_EQ(registry->filter_groups[0].outputs, (std::vector<int32_t>{3}));
  EXPECT_EQ(registry->drivers.begin()->second, (std::vector<uint32_t>{3}));
}

}  // namespace
}  // namespace kivrel::testing
