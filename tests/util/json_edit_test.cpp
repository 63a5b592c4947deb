#include "util/json_edit.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrova::util;

// Setting members and removing them again gives back the very bytes, whatever the layout.
TEST(JsonEdit, SetThenRemoveLeavesTheTextAsItWas) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no env", "{\n  \"theme\": \"dark\",\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n"},
        {"env with the user's own", "{\n    \"env\": {\n        \"FOO\": \"bar\"\n    },\n    \"x\": [1, {\"env\": 2}]\n}"},
        {"empty env", "{\"env\": {}, \"model\": \"opus\"}"},
        {"one line", "{\"a\": 1, \"env\": {\"FOO\": \"}\"}}"},
        {"tabs and escapes", "{\n\t\"k\\\"ey\": \"v,}\\\\\",\n\t\"env\": {\n\t\t\"A\": \"1\"\n\t}\n}\n"},
    };
    for (const auto& [name, original] : cases) {
        std::string text = original;
        text = json_set_member(text, "env", "ONE", "\"1\"");
        text = json_set_member(text, "env", "TWO", "\"http://127.0.0.1:8421\"");
        EXPECT_EQ(json_member_raw(text, "env", "ONE"), "\"1\"") << name << "\n" << text;
        EXPECT_EQ(json_member_raw(text, "env", "TWO"), "\"http://127.0.0.1:8421\"") << name << "\n" << text;
        const bool made_env = original.find("\"env\"") == std::string::npos;
        text = json_remove_member(text, "env", "TWO", made_env);
        text = json_remove_member(text, "env", "ONE", made_env);
        EXPECT_EQ(text, original) << name;
    }
}

TEST(JsonEdit, ANewObjectIsLaidOutLikeItsSiblings) {
    EXPECT_EQ(json_set_member("{\n  \"a\": 1\n}\n", "env", "K", "\"v\""),
              "{\n  \"a\": 1,\n  \"env\": {\n    \"K\": \"v\"\n  }\n}\n");
    EXPECT_EQ(json_set_member("{}", "env", "K", "\"v\""), "{\n  \"env\": {\n    \"K\": \"v\"\n  }\n}");
    // A member already there is replaced in place.
    EXPECT_EQ(json_set_member("{\"env\": {\"K\": \"old\", \"L\": 2}}", "env", "K", "\"new\""),
              "{\"env\": {\"K\": \"new\", \"L\": 2}}");
    // A member in the middle goes with its separator.
    EXPECT_EQ(json_remove_member("{\"env\": {\"A\": 1, \"K\": 2, \"B\": 3}}", "env", "K", false),
              "{\"env\": {\"A\": 1, \"B\": 3}}");
}

TEST(JsonEdit, RefusesWhatIsNotAnObjectToEdit) {
    for (const char* bad : {"", "[1]", "{\"env\": ", "{\"a\": 1,}"})
        EXPECT_THROW(json_set_member(bad, "env", "K", "1"), std::invalid_argument) << bad;
    EXPECT_THROW(json_set_member("{\"env\": \"x\"}", "env", "K", "1"), std::invalid_argument);
    EXPECT_FALSE(json_member_raw("{\"a\": 1}", "env", "K"));
    EXPECT_EQ(json_remove_member("{\"a\": 1}", "env", "K", true), "{\"a\": 1}");
}
