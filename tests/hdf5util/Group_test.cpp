/*
 * Tests InitGroup, which creates a named group in an open HDF5 file, writes the schema's
 * attributes into it and then creates an empty table of the schema's compound record type. The
 * fixture creates a fresh file in a temporary directory for each test and holds hdf5util::Lock
 * around each library call it makes. Each test closes the file before reopening the same path with
 * the reader, so that the reader sees what was written. The cases cover a complete group, a name
 * that already exists, and an attribute that cannot be created.
 */
#include "hdf5util/Group.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/TempDir.hpp"

namespace {

using testsupport::CompoundMember;

// Two attributes of the given names and a 12-byte record {uint32 a; float b; uint8 c}.
struct TwoAttrSchema final : hdf5util::GroupSchema {
  // The attribute names are fields so that a test can change them; renaming the second to "one"
  // makes its creation collide with the first.
  std::string first = "one";
  std::string second = "two";
  helpers::Result<hid_t> CompoundType() const override {
    // Members at offsets 0, 4 and 8 with sizes 4, 4 and 1 end at byte 9; the declared size of 12
    // leaves 3 bytes of padding, and the reader reports that size as recordSize.
    const hid_t t = H5Tcreate(H5T_COMPOUND, 12);
    H5Tinsert(t, "a", 0, H5T_NATIVE_UINT32);
    H5Tinsert(t, "b", 4, H5T_NATIVE_FLOAT);
    H5Tinsert(t, "c", 8, H5T_NATIVE_UINT8);
    return t;
  }
  helpers::Error WriteAttrs(hid_t group, hid_t space) const override {
    // Each write's error is returned at once, so a failure keeps the attributes written before it
    // and skips the later ones.
    if (auto e = hdf5util::WriteAttrUint8(group, 7, space, first)) return e;
    if (auto e = hdf5util::WriteAttrUint32(group, 70000, space, second)) return e;
    return hdf5util::WriteAttrFloat32(group, 0.5f, space, "three");
  }
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hdf5util::Lock lock;
    // H5F_ACC_TRUNC overwrites any file at the path; since each test has its own TempDir, the file
    // starts empty.
    file_ = hdf5util::File(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file_.valid());
  }
  void CloseFile() {
    hdf5util::Lock lock;
    // TearDown closes again without checking the result, because a test may already have closed
    // the file here.
    ASSERT_TRUE(file_.Close());
  }
  helpers::Error Init(const std::string& name, const hdf5util::GroupSchema& schema) {
    hdf5util::Lock lock;
    return hdf5util::InitGroup(file_.get(), name, schema);
  }
  void TearDown() override {
    hdf5util::Lock lock;
    file_.Close();
  }

  testsupport::TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before path_ is built from it;
  // swapping the two declarations would use dir_ before it is constructed.
  std::string path_ = dir_ / "g.h5";
  hdf5util::File file_;
};

TEST_F(GroupTest, CompleteGroupHasItsAttributesAndAnEmptyChunkedDeflateTable) {
  ASSERT_FALSE(Init("17", TwoAttrSchema{}));
  CloseFile();
  testsupport::Hdf5Reader r(path_);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Groups(), std::vector<std::string>{"17"});
  EXPECT_EQ(r.Attr("17", "one"), std::make_pair(std::string("uint8"), 7.0));
  EXPECT_EQ(r.Attr("17", "two"), std::make_pair(std::string("uint32"), 70000.0));
  EXPECT_EQ(r.Attr("17", "three"), std::make_pair(std::string("float"), 0.5));
  const auto layout = r.Layout("17");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->records, 0u);
  EXPECT_TRUE(layout->unlimited);
  EXPECT_EQ(layout->chunk, 128u);
  EXPECT_TRUE(layout->deflate);
  // Level 0 means the deflate filter is present on the table but compresses nothing.
  EXPECT_EQ(layout->deflateLevel, 0u);
  EXPECT_EQ(layout->recordSize, 12u);
  EXPECT_EQ(layout->members, (std::vector<CompoundMember>{{"a", 0, "uint32"}, {"b", 4, "float"}, {"c", 8, "uint8"}}));
}

TEST_F(GroupTest, ExistingNameFailsAndLeavesTheGroupAlone) {
  ASSERT_FALSE(Init("3", TwoAttrSchema{}));
  TwoAttrSchema other;
  other.first = "extra";
  // The second call fails at group creation, before any attribute is written, so the group keeps
  // exactly its three original names and no "extra".
  const helpers::Error err = Init("3", other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Own(), "create group \"3\"");
  CloseFile();
  testsupport::Hdf5Reader r(path_);
  auto names = r.AttrNames("3");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
}

TEST_F(GroupTest, FailingSecondAttributeLeavesOnlyTheFirstAndNoTable) {
  TwoAttrSchema schema;
  schema.second = "one";  // exists already: its creation fails
  const helpers::Error err = Init("5", schema);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "H5Acreate2 failed");  // the writer's error, unchanged
  CloseFile();
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(r.AttrNames("5"), std::vector<std::string>{"one"});
  EXPECT_EQ(r.Attr("5", "one"), std::make_pair(std::string("uint8"), 7.0));
  // Attributes are written before the table, so an attribute failure stops InitGroup before any
  // table is created.
  EXPECT_FALSE(r.Layout("5"));
}

}  // namespace
