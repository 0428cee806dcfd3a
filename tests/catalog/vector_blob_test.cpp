/*
 * Checks that a float vector is stored as four bytes per element, lowest byte first, and is read
 * back when the expected dimension fits the blob.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/vector_blob.h"
#include "common/error.h"

namespace ondalux::catalog {
namespace {

TEST(VectorBlobTest, LittleEndianFloats) {
  const std::vector<float> v = {1.0f, -2.5f, 0.0f};
  std::string blob = EncodeVector(v);
  // 1.0f = 0x3F800000 and -2.5f = 0xC0200000, lowest byte first.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x00\x00\x00\x00", 12));
  EXPECT_EQ(DecodeVector(blob, 3), v);
  EXPECT_TRUE(EncodeVector({}).empty());
  // The blob's 12 bytes hold three floats, so 2, 4 and 0 all contradict its length.
  for (std::size_t dimension : {2u, 4u, 0u}) {
    try {
      DecodeVector(blob, dimension);
      ADD_FAILURE() << "accepted dimension " << dimension;
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid embedding size");
    }
  }
  // Here the output's own size, two, is the expected dimension.
  std::vector<float> out(2);
  EXPECT_THROW(DecodeVectorInto(blob, out), common::Error);
}

}  // namespace
}  // namespace ondalux::catalog
