// A session whose filter nodes are made, initialised and updated as render setup does it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "filters/filter_record.h"
#include "filters/sample_grid.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {

class FilterTest : public LoggedTest {
 protected:
  static KtNode* Filter(const char* type, float width = 0) {
    KtNode* node = KiNode(type);
    if (width > 0) KiNodeSetFlt(node, "width", width);
    UpdateNode(node);
    return node;
  }
  // The filter's pixel through its method table, into a zeroed 16-byte value.
  template <class T>
  static T FilterPixel(KtNode* node, KtAOVSampleIterator* it, uint8_t input) {
    alignas(16) uint8_t out[16] = {};
    FilterMethodsOf(node)->filter_pixel(node, node->values, it, out, input);
    T v;
    std::memcpy(&v, out, sizeof v);
    return v;
  }
  static uint8_t OutputType(KtNode* node, uint8_t input) {
    return FilterMethodsOf(node)->output_type(node, node->values, input);
  }
};

}  // namespace kivrel::testing
