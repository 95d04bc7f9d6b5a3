// The queue of node references that wait for the nodes they name.
#include "scene/node_references.h"

#include <gtest/gtest.h>

#include "core/list.h"
#include "scene/array.h"
#include "scene/log_capture.h"
#include "scene/scene_calls.h"
#include "scene/universe.h"
#include "scene/value_calls.h"

namespace kivrel {
namespace {

// Queues references from a target node to nodes that may not exist yet, creates those nodes under
// the awaited names, and checks what each call of ResolveNodeReferences settles and what it leaves
// waiting. The fixture owns one queue on the session's universe and one target, ref_target, whose
// parameters receive the results. Destroying the queue reports the references that are left, so
// TearDown does that before the base class ends the test. A test that destroys the queue itself
// must set the pointer to null.
class NodeReferenceTest : public testing::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    testing::InstallTestTypes();
    queue = NodeReferenceQueueCreate(TheUniverse());
    ASSERT_NE(queue, nullptr);
    target = KiNode("test_shader");
    KiNodeSetStr(target, "name", "ref_target");
    // Drops what the setup logged, so that a test can check the exact number of lines.
    Forget();
  }
  void TearDown() override {
    NodeReferenceQueueDestroy(queue);
    LoggedTest::TearDown();
  }

  void Queue(const char* selector, const char* source, uint8_t link, uint32_t line = 0) {
    NodeReference* record = NodeReferenceCreate();
    ASSERT_NE(record, nullptr);
    record->target = target;
    record->selector = KtString(selector);
    record->source = KtString(source);
    record->link = link;
    record->line = line;
    // The queue takes over the record, and the tests do not free it.
    QueueNodeReference(queue, record);
  }

  KtNode* Named(const char* type, const char* name) {
    KtNode* node = KiNode(type);
    KiNodeSetStr(node, "name", name);
    return node;
  }

  NodeReferenceQueue* queue = nullptr;
  KtNode* target = nullptr;
};

TEST_F(NodeReferenceTest, LinksWaitForTheirSource) {
  Queue("Kd_color", "ref_later.g", 1);
  // Both sides can name a component: the suffix of the selector picks the target's y, that of the
  // source picks z, which is reported as component 2.
  Queue("direction.y", "ref_vec.z", 1);
  // Neither source exists yet. An unresolved reference stays queued and is tried again by the next
  // call.
  ResolveNodeReferences(queue);
  EXPECT_EQ(NodeReferenceCount(queue), 2u);
  KtNode* later = Named("test_shader", "ref_later");
  ResolveNodeReferences(queue);
  EXPECT_EQ(NodeReferenceCount(queue), 1u);
  KtNode* vec = Named("test_vector_shader", "ref_vec");
  ResolveNodeReferences(queue);
  EXPECT_EQ(NodeReferenceCount(queue), 0u);
  // Starts at a value that no component has, so the 1 below must come from the call.
  int comp = -1;
  EXPECT_EQ(KiNodeGetLink(target, "Kd_color", &comp), later);
  EXPECT_EQ(comp, 1);
  EXPECT_EQ(KiNodeGetLink(target, "direction.y", &comp), vec);
  EXPECT_EQ(comp, 2);
}

TEST_F(NodeReferenceTest, PlainReferencesAndStrings) {
  Queue("texture", "ref_tex", 0);
  Queue("filename", "ref_nowhere", 0);
  ResolveNodeReferences(queue);
  // A STRING target takes the text itself when no node has that name.
  EXPECT_EQ(NodeReferenceCount(queue), 1u);
  KtParamValue value;
  ASSERT_TRUE(NodeGetParamValue(target, KtString("filename"), KI_TYPE_STRING, &value));
  EXPECT_STREQ(value.STR.c_str(), "ref_nowhere");
  KtNode* tex = Named("test_shader", "ref_tex");
  ResolveNodeReferences(queue);
  EXPECT_EQ(NodeReferenceCount(queue), 0u);
  ASSERT_TRUE(NodeGetParamValue(target, KtString("texture"), KI_TYPE_NODE, &value));
  EXPECT_EQ(value.NODE, tex);

  // NULL names no node to wait for. Both are settled while being queued, without a call to resolve
  // them.
  Queue("texture", "NULL", 0);
  Queue("filename", "NULL", 0);
  EXPECT_EQ(NodeReferenceCount(queue), 0u);
}

TEST_F(NodeReferenceTest, ArrayElementsAreFilledOnlyInTheArrayTheyWereMadeFor) {
  KtArray* inputs = KiNodeGetArray(target, "inputs");
  ASSERT_NE(inputs, nullptr);
  auto queue_element = [&](uint32_t index, uint32_t count) {
    NodeReference* record = NodeReferenceCreate();
    record->target = target;
    record->selector = KtString("inputs");
    record->source = KtString("ref_elem");
    record->array_element = 1;
    record->element_index = index;
    record->element_count = count;
    record->key_count = 1;
    // The record keeps the data address and the shape of the array it was made for, and an element
    // is filled only if both still match.
    record->array_data = inputs->data;
    QueueNodeReference(queue, record);
  };
  // This one fits the array of two elements. The next claims three, and the last has index 5 where
  // 1 is the highest.
  queue_element(1, 2);
  queue_element(0, 3);  // the data address of an array of another shape
  queue_element(5, 2);  // beyond the array
  KtNode* elem = Named("test_shader", "ref_elem");
  ResolveNodeReferences(queue);
  // Records that do not match are discarded, not kept waiting.
  EXPECT_EQ(NodeReferenceCount(queue), 0u);
  EXPECT_EQ(KiArrayGetPtrFunc(inputs, 1, "?", 0), elem);
  // Still null, which shows that the record claiming three elements wrote nothing to index 0.
  EXPECT_EQ(KiArrayGetPtrFunc(inputs, 0, "?", 0), nullptr);
}

TEST_F(NodeReferenceTest, WhatIsLeftIsReportedAtTheEnd) {
  Queue("Kd", "ref_ghost", 1, 3);
  Queue("Kd_color", "ref_ignored", 1, 9);
  Queue("direction", "ref_dropped", 1, 1);
  KtNode* other = KiNode("test_shader");
  NodeReference* record = NodeReferenceCreate();
  record->target = other;
  record->selector = KtString("Kd");
  record->source = KtString("ref_mine");
  QueueNodeReference(queue, record);
  // Removes the one record held by the other node. The three of ref_target stay, including
  // ref_dropped in spite of its name.
  DropNodeReferences(queue, other);
  EXPECT_EQ(NodeReferenceCount(queue), 3u);

  Universe* universe = TheUniverse();
  KtList* ignore = ListCreate(nullptr);
  // The list holds the string's handle, not a copy of its text.
  ListAdd(ignore, const_cast<char*>(KtString("ref_ignored").handle()));
  KtList* saved = universe->ignore_list;
  universe->ignore_list = ignore;
  NodeReferenceQueueDestroy(queue);
  // TearDown destroys the queue again and must not get the old pointer.
  queue = nullptr;
  // The universe gets its own list back before the temporary one is destroyed, so it never points
  // at a freed list.
  universe->ignore_list = saved;
  ListDestroy(ignore);
  EXPECT_EQ(Warnings("[ksf] line 4: ref_target.Kd: unresolved reference to 'ref_ghost'"), 1);
  EXPECT_EQ(Warnings("[ksf] line 2: ref_target.direction: unresolved reference to 'ref_dropped'"), 1);
  // Just the two warnings: the ignored source and the dropped record leave no line.
  EXPECT_EQ(LineCount(), 2u);
}

}  // namespace
}  // namespace kivrel
