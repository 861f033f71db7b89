/*
 * Checks the field size, scale and number-order rules against fixed expected values, one table row
 * or direct call at a time.
 */
#include "field_types.h"

#include <gtest/gtest.h>

namespace ostrim {
namespace {

TEST(FieldTypes, PhysicalAndKeySizes) {
    struct Case {
        uint8_t Type, Declared, Physical, Key;
    } cases[] = {
        {ftString, 250, 251, 251},
        {ftBCD, 0, 34, 8},
        {ftBytes, 17, 17, 17},
        {ftVarBytes, 17, 17, 17},
        {ftWord, 17, 2, 2},
        {ftInteger, 0, 4, 4},
        {ftDate, 0, 4, 4},
        {ftTime, 0, 4, 4},
        {ftTimeStamp, 0, 8, 8},
        {ftBlob, 0, 8, 8},
        {ftFloat, 0, 8, 8},
        {ftLargeInt, 0, 8, 8},
        {ftBoolean, 0, 2, 2},
        {ftSmallInt, 0, 2, 2},
        {ftReserved13, 0, 4, 4},
        {ftReserved14, 0, 10, 10},
        {ftReserved16, 5, 5, 5},
        {ftNone, 3, 3, 3},
        {19, 7, 7, 7},
    };
    for (const auto& c : cases) {
        // Cast because a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.Type));
        const uint8_t physical = FieldPhysicalSize(c.Type, c.Declared);
        EXPECT_EQ(physical, c.Physical);
        // The key size starts from the physical size just computed; only BCD departs from it, with
        // 8 bytes for 34.
        EXPECT_EQ(FieldKeySize(c.Type, physical), c.Key);
    }
}

TEST(FieldTypes, ScalesAndOrders) {
    EXPECT_EQ(FieldPhysicalScale(3), 3);
    EXPECT_EQ(FieldCreationScale(ftBCD, 3), 3);
    EXPECT_EQ(FieldCreationScale(ftFloat, 3), 0);
    EXPECT_TRUE(IsReservedFieldType(ftReserved14));
    EXPECT_FALSE(IsReservedFieldType(ftLargeInt));
    EXPECT_EQ(CompareRecordNumber(3, 7), -1);
    EXPECT_EQ(CompareRecordNumber(7, 7), 0);
    EXPECT_EQ(CompareRecordNumber(2000000000, -5), 1);
    EXPECT_EQ(CompareObjectNumbers(9, 4), 1);
}

}  // namespace
}  // namespace ostrim
