#include "util/json_text.h"

#include <gtest/gtest.h>

using namespace kestrova::util;

namespace {

// Outside JSON nests at most 64 deep: a deeper document is refused before it is built, whatever
// its size, and brackets inside strings do not count.
TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string huge = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + ",\"nonce\":\"x\"}";
    struct Case {
        std::string text;
        bool deep;
        bool parses;
    } cases[] = {
        {nested(64), false, true},
        {nested(65), true, false},
        {"{\"a\":" + nested(63) + "}", false, true},
        {"{\"a\":" + nested(64) + "}", true, false},
        {"[\"" + std::string(200, '[') + "\", \"\\\"[[[\"]", false, true},  // inside strings
        {huge, true, false},
        {std::string(60000, '['), true, false},
        {"[1, 2", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_too_deep(c.text), c.deep) << c.text.substr(0, 80);
        EXPECT_EQ(parse_json(c.text).has_value(), c.parses) << c.text.substr(0, 80);
    }
    EXPECT_EQ(parse_json(R"({"k": {"k": [1]}})")->dump(), R"({"k":{"k":[1]}})");
}

TEST(JsonText, Values) {
    struct Case {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {-42, "-42"},
        {18446744073709551615ULL, "18446744073709551615"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.0, "0.0"},
        {"plain", "\"plain\""},
        {"quote\" back\\ nl\n tab\t cr\r", "\"quote\\\" back\\\\ nl\\n tab\\t cr\\r\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9", "\"caf\\u00e9\""},
        {"\xe2\x82\xac", "\"\\u20ac\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::array({1, "a", nullptr}), "[1, \"a\", null]"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.text) << c.text;
}

TEST(JsonText, KeyOrderKeptOrSortedAtEveryLevel) {
    Json v = Json::object();
    v["zeta"] = 1;
    v["alpha"] = Json::object({{"repo", "/x"}, {"pid", 7}});
    v["mid"] = Json::array({Json::object({{"b", 1}, {"a", 2}})});
    EXPECT_EQ(json_text(v), R"({"zeta": 1, "alpha": {"repo": "/x", "pid": 7}, "mid": [{"b": 1, "a": 2}]})");
    EXPECT_EQ(json_text(v, KeyOrder::Sorted),
              R"({"alpha": {"pid": 7, "repo": "/x"}, "mid": [{"a": 2, "b": 1}], "zeta": 1})");
}

TEST(JsonText, FloatsRoundTrip) {
    for (double d : {3.14159, 1.0 / 3, 2.0 / 7e12, 123.456e20, 5e-324, 1.7976931348623157e308})
        EXPECT_EQ(std::strtod(float_text(d).c_str(), nullptr), d) << float_text(d);
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "Infinity");
    EXPECT_EQ(float_text(std::nan("")), "NaN");
}

// No text of ours carries "Infinity" or "NaN": a page or a server that reads it refuses it whole.
TEST(JsonText, NonFiniteNumbersAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const Json& v : {Json(inf), Json(-inf), Json(std::nan("")), Json{{"live_cost_total", inf}},
                          Json::array({1, Json::array({std::nan("")})})})
        EXPECT_THROW(json_text(v), NonFiniteNumber) << v.dump();
    EXPECT_EQ(json_text(Json{{"cost", 1.7976931348623157e308}}), "{\"cost\": 1.7976931348623157e+308}");
}

}  // namespace
