// The checks a value passes before the GenICam plug-in writes it to a feature: each refusal
// names the feature and the fault.

#include "FeatureRules.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using namespace Ostrel::Genicam;

// One row of the table below. The limits are given as minimum, maximum and increment, so {16,
// 4096, 8} takes 16, 24, 32 and so on up to 4096.
struct IntegerCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* text;
    IntegerLimits limits;
    const char* refusal; // a part of the message, or null when the value is taken
};

// GoogleTest finds this operator through the namespace of IntegerCase and prints the row's name in
// failure messages instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const IntegerCase& c) {
    return out << c.name;
}

class GenicamIntegers : public testing::TestWithParam<IntegerCase> {};

TEST_P(GenicamIntegers, TakeOrRefuseWithTheReason) {
    const IntegerCase& c = GetParam();
    if (c.refusal == nullptr) {
        // The expected number is read from the same text, so a row that is taken needs no separate
        // result, but its text must be one std::stoll can parse.
        EXPECT_EQ(checkInteger("Width", c.text, c.limits), std::stoll(c.text));
        return;
    }
    try {
        checkInteger("Width", c.text, c.limits);
        // Reached only when checkInteger returned, so a value taken by mistake fails the test
        // instead of passing silently.
        ADD_FAILURE() << c.text << " was taken";
    } catch (const std::invalid_argument& refusal) {
        // Only a part of the message is compared, so the table can name the reason alone; the
        // feature's quoted name is checked separately for every refused row.
        EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << refusal.what();
        EXPECT_NE(std::string(refusal.what()).find("'Width'"), std::string::npos) << refusal.what();
    }
}

// Steps count from the minimum, not from zero: 17 passes with {1, 4096, 8} because 17 - 1 = 16 is
// two steps, while 20 fails with {16, 4096, 8} because 20 - 16 = 4 is half a step. WholeRange has
// limits whose distance, 2^64 - 1, does not fit a signed 64-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenicamIntegers,
    testing::Values(
        IntegerCase{"Minimum", "16", {16, 4096, 8}, nullptr},
        IntegerCase{"Maximum", "4096", {16, 4096, 8}, nullptr},
        IntegerCase{"OnTheStep", "24", {16, 4096, 8}, nullptr},
        IntegerCase{"OffTheStep", "20", {16, 4096, 8}, "multiple of the increment 8"},
        IntegerCase{"StepsCountFromTheMinimum", "17", {1, 4096, 8}, nullptr},
        IntegerCase{"BelowTheMinimum", "8", {16, 4096, 8}, "between 16 and 4096, got 8"},
        IntegerCase{"AboveTheMaximum", "5000", {16, 4096, 8}, "between 16 and 4096, got 5000"},
        IntegerCase{"Negative", "-3", {-10, 10, 1}, nullptr},
        IntegerCase{"WholeRange", "-9223372036854775808", {INT64_MIN, INT64_MAX, 2}, nullptr},
        IntegerCase{"NotANumber", "wide", {16, 4096, 8}, "is not an integer"},
        IntegerCase{"Fraction", "16.5", {16, 4096, 8}, "is not an integer"},
        IntegerCase{"Empty", "", {16, 4096, 8}, "is not an integer"}),
    [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(GenicamFloats, TakeValuesWithinTheLimitsOnTheIncrement) {
    // An increment of 0 means that no step applies, so any value within the limits passes.
    EXPECT_DOUBLE_EQ(checkFloat("Gain", "2.5", {0.0, 24.0, 0.0}), 2.5);
    // In binary arithmetic 0.3 / 0.1 gives 2.9999999999999996, so a step check that demands an
    // exact whole quotient would refuse this value.
    EXPECT_DOUBLE_EQ(checkFloat("Gain", "0.3", {0.0, 24.0, 0.1}), 0.3);
    EXPECT_DOUBLE_EQ(checkFloat("Gain", "24", {0.0, 24.0, 0.1}), 24.0);
}

TEST(GenicamFloats, RefuseWithTheReason) {
    // 0.25 lies halfway between the steps 0.2 and 0.3, so no rounding allowance may let it
    // through. NaN needs its own refusal because every ordering comparison with it is false, and a
    // plain test for below or above the limits would not catch it.
    const struct {
        const char* text;
        FloatLimits limits;
        const char* refusal;
    } cases[] = {
        {"25", {0.0, 24.0, 0.0}, "'Gain' must be between 0 and 24, got 25"},
        {"-1", {0.0, 24.0, 0.0}, "between 0 and 24"},
        {"0.25", {0.0, 24.0, 0.1}, "multiple of the increment 0.1"},
        {"nan", {0.0, 24.0, 0.0}, "is not a finite number"},
        {"inf", {0.0, 24.0, 0.0}, "is not a finite number"},
        {"loud", {0.0, 24.0, 0.0}, "is not a finite number"},
    };
    for (const auto& c : cases) {
        try {
            checkFloat("Gain", c.text, c.limits);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const std::invalid_argument& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos)
                << refusal.what();
        }
    }
}

// The spellings are matched exactly, case included: "true" is taken and "True" is not.
TEST(GenicamBooleans, TakeTheFourSpellingsAndRefuseOthers) {
    EXPECT_TRUE(checkBoolean("ReverseX", "true"));
    EXPECT_TRUE(checkBoolean("ReverseX", "1"));
    EXPECT_FALSE(checkBoolean("ReverseX", "false"));
    EXPECT_FALSE(checkBoolean("ReverseX", "0"));
    EXPECT_THROW(checkBoolean("ReverseX", "yes"), std::invalid_argument);
    EXPECT_THROW(checkBoolean("ReverseX", "True"), std::invalid_argument);
}

TEST(GenicamEntries, RefuseAnUnavailableOneListingTheAvailable) {
    EXPECT_NO_THROW(checkEntry("PixelFormat", "Mono8", {"Mono8", "Mono16"}));
    try {
        checkEntry("PixelFormat", "RGB8", {"Mono8", "Mono16"});
        ADD_FAILURE() << "RGB8 was taken";
    } catch (const std::invalid_argument& refusal) {
        // The whole message is compared here, so the order of the entries and the separator
        // between them are fixed too.
        EXPECT_STREQ(refusal.what(), "'RGB8' is not an available entry of 'PixelFormat' (choose "
                                     "from Mono8, Mono16)");
    }
}

// Printing 0.1 with 17 digits would give 0.10000000000000001, though "0.1" already reads back as
// the same double. The exponent form is used where it is shorter: 1e-07 rather than 0.0000001, but
// 1000 rather than 1e+03.
TEST(GenicamFloatText, IsTheShortestTextThatReadsBack) {
    EXPECT_EQ(floatText(0.1), "0.1");
    EXPECT_EQ(floatText(1000.0), "1000");
    EXPECT_EQ(floatText(1e-7), "1e-07");
}

} // namespace
