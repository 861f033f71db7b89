/*
 * Pins down the 768-byte field definition and the record layout computed from it. Setters are
 * checked against literal byte positions, so a changed offset constant shows up here even if
 * getters and setters still agree. The other tests cover text that is too long or has a damaged
 * count, and the sizes and offsets of a mixed set of fields.
 */
#include "field_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrim {
namespace {

TEST(FieldDescriptor, MembersSitAtTheirOffsets) {
    FieldDescriptor f;
    f.SetFieldNumber(0x0102);
    f.SetName("Title");
    f.SetDescription("About");
    f.SetDataType(ftBCD);
    f.SetSubType(7);
    f.SetSize(3);
    f.SetDecimals(4);
    f.SetPhysicalSize(34);
    f.SetPhysicalDecimals(4);
    f.SetOffset(0x0A0B);
    f.SetRequired(true);
    f.SetCharCase(ccUpper);
    f.SetMinValue("1");
    f.SetMaxValue("99");
    f.SetDefaultValue("CURRENT_DATE");
    f.SetComputed(true);
    f.SetExpressionRef(0x11223344);
    f.SetHidden(true);
    f.SetDescending(true);
    f.SetOriginTable("article");
    f.SetOriginField(-2);
    f.SetPosition(0x0305);
    f.SetOriginDatabase("kb");
    const uint8_t* b = f.Data();
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 5);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b + 3), 5), "Title");
    EXPECT_EQ(b[33], 5);
    EXPECT_EQ(b[84], ftBCD);
    EXPECT_EQ(b[85], 7);
    EXPECT_EQ(b[86], 3);
    EXPECT_EQ(b[87], 4);
    EXPECT_EQ(b[88], 34);
    EXPECT_EQ(b[89], 4);
    EXPECT_EQ(b[90], 0x0B);
    EXPECT_EQ(b[91], 0x0A);
    EXPECT_EQ(b[92], 1);
    EXPECT_EQ(b[93], 2);
    EXPECT_EQ(b[94], 1);
    EXPECT_EQ(b[95], '1');
    EXPECT_EQ(b[145], 2);
    EXPECT_EQ(b[196], 12);
    EXPECT_EQ(b[247], 1);
    EXPECT_EQ(b[248], 0x44);
    EXPECT_EQ(b[251], 0x11);
    EXPECT_EQ(b[252], 1);
    EXPECT_EQ(b[253], 1);
    EXPECT_EQ(b[254], 7);
    // -2 is 0xFFFE in 16 bits, stored low byte first.
    EXPECT_EQ(b[355], 0xFE);
    EXPECT_EQ(b[356], 0xFF);
    EXPECT_EQ(b[357], 0x05);
    EXPECT_EQ(b[359], 2);
    // The last member starts at 359 with a count byte and 100 characters, so it ends at 459; the
    // rest must stay zero.
    for (size_t i = 460; i < kFieldDescriptorSize; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(FieldDescriptor::FromBytes(b), f);
}

TEST(FieldDescriptor, CountedStringsAreCutAndDamagedCountsStayInsideTheirRoom) {
    FieldDescriptor f;
    f.SetName(std::string(40, 'n'));
    EXPECT_EQ(f.Name(), std::string(30, 'n'));
    f.SetDescription("next");
    f.Data()[fd::Name] = 200;  // a count beyond the room, as a damaged file may hold
    // The name occupies bytes 2 to 32 and the description starts at 33, so believing the count of
    // 200 would read into the following members.
    EXPECT_EQ(f.Name().size(), 30u);
    EXPECT_EQ(f.Description(), "next");
}

TEST(FieldDescriptor, RecordLayoutFollowsTheSizeRules) {
    std::vector<FieldDescriptor> fields = {
        MakeFieldDescriptor("Title", ftString, 10),
        MakeFieldDescriptor("Count", ftInteger),
        MakeFieldDescriptor("Id", ftInteger, 0, fstAutoInc),
        MakeFieldDescriptor("Price", ftBCD, 0),
        MakeFieldDescriptor("Calc", ftFloat),
    };
    fields[3].SetDecimals(2);
    // Must be set before the layout, which gives computed fields no room.
    fields[4].SetComputed(true);
    // Title takes 11 + 1, Count 4 + 1 and Price 34 + 1; Id and Calc add nothing.
    EXPECT_EQ(LayOutRecordFields(fields), 9u + 12 + 5 + 35);
    EXPECT_EQ(ComputeRecordSize(fields), 9u + 12 + 5 + 35);
    EXPECT_EQ(fields[0].Offset(), 9);
    EXPECT_EQ(fields[0].PhysicalSize(), 11);
    EXPECT_EQ(fields[1].Offset(), 21);
    EXPECT_EQ(fields[2].Offset(), 5);
    EXPECT_EQ(fields[3].Offset(), 26);
    EXPECT_EQ(fields[3].PhysicalDecimals(), 2);
    // A BCD key is shorter than the 34 bytes in the record, so key size cannot be taken from
    // physical size.
    EXPECT_EQ(GetFieldKeySize(fields[3]), 8);
    EXPECT_EQ(GetFieldKeySize(fields[0]), 11);
    EXPECT_EQ(ComputeRecordSize({}), 9u);
}

}  // namespace
}  // namespace ostrim
