// The JSON sinks: the text sink's numbers and strings are the library
// writer's, and a builder's keys land alike in text and in a tree.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <random>

#include "JsonSink.h"
#include "common.h"

namespace {

std::string compact(const Json::Value& v) {
    std::string out;
    AppendCompactJson(v, out);
    return out;
}

TEST(JsonSink, RealsAndIntegersAreTheLibraryWritersText) {
    const double reals[] = {0.0, -0.0, 1.0, -1.0, 3.0, 0.1, 1.0 / 3, 2.0 / 3, 1e-7, 1e-5,
                            1e15, 1e16, 1e17, 1e21, 1e22, 123456789012345678.0, -1.5e300,
                            DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 5e-324, 9007199254740993.0,
                            HUGE_VAL, -HUGE_VAL, NAN};
    for (double d : reals) {
        EXPECT_EQ(compact(Json::Value(d)), SaveJsonToString(Json::Value(d), "")) << d;
    }
    // Uptime fractions and whatever else: every magnitude a double has.
    std::mt19937_64 random(20261219);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1074, 1024);
    for (int i = 0; i < 20000; ++i) {
        const double d = std::ldexp(mantissa(random), exponent(random));
        ASSERT_EQ(compact(Json::Value(d)), SaveJsonToString(Json::Value(d), "")) << d;
    }
    for (Json::Int64 n : {(Json::Int64)0, (Json::Int64)-1, (Json::Int64)INT64_MIN,
                          (Json::Int64)INT64_MAX}) {
        EXPECT_EQ(compact(Json::Value(n)), SaveJsonToString(Json::Value(n), "")) << n;
    }
    EXPECT_EQ(compact(Json::Value((Json::UInt64)UINT64_MAX)), "18446744073709551615");
}

// One builder over both sinks, nested objects left open at the end.
void build(JsonSink& s) {
    s.Fixed("fixed", "literal \"quoted\"");
    s.Text("text", std::string("ünï \\ \t", 10));
    s.Int("int", -7);
    s.Real("real", 0.5);
    s.Bool("bool", false);
    Json::Value tree;
    tree["b"].append(1);
    s.Tree("tree", tree);
    s.BeginObject("outer");
    s.BeginObject("empty");
    s.EndObject();
    s.Int("n", 1);
    s.BeginObject("inner");
    s.Text("deep", "x");
    s.Remove("absent");
}

TEST(JsonSink, TextAndTreeHoldTheSameDocument) {
    JsonTextSink text;
    build(text);
    const std::string first = text.Finish();
    Json::Value parsed;
    ASSERT_TRUE(LoadJsonFromString(first, parsed)) << first;
    Json::Value tree;
    JsonTreeSink sink(tree);
    build(sink);
    EXPECT_EQ(parsed, tree) << first;
    EXPECT_NE(first.find(R"("empty":{})"), std::string::npos) << first;
    // Finish leaves a fresh object behind.
    text.Int("again", 1);
    EXPECT_EQ(text.Finish(), R"({"again":1})");
    EXPECT_EQ(text.Finish(), "{}");
}

} // namespace
