/*
 * Checks the string helpers, mostly through tables that pair an input with its exact result. The
 * tests share no state and can run in any order. Keyword replacement also draws on the clock and
 * the build's version, so those results are compared with a pattern or with the matching getter.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common.h"
#include "settings.h"

namespace {

using Fields = std::vector<std::string>;

TEST(CommonString, TrimAndTests) {
    std::string t = " \t\n a b \r\v\f";
    TrimWhiteSpace(t);
    EXPECT_EQ(t, "a b");
    t = " \t\n\n ";
    TrimWhiteSpace(t);
    EXPECT_EQ(t, "");
    EXPECT_TRUE(startsWith("abc", ""));
    EXPECT_TRUE(startsWith("abc", "ab"));
    EXPECT_FALSE(startsWith("ab", "abc"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("c", "bc"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_FALSE(contains("abc", "d"));
    // A byte outside ASCII passes through unchanged.
    EXPECT_EQ(toUpperCopy("aB1\xe9"), "AB1\xe9");
    EXPECT_EQ(toLowerCopy("aB1"), "ab1");
    EXPECT_EQ(tail("abcdef", 2), "ef");
    EXPECT_EQ(tail("ab", 5), "ab");
}

TEST(CommonString, SplitTable) {
    // Leading and inner empty fields are kept but one empty field at the end is dropped, so ","
    // gives a single empty field and an empty string gives none.
    const std::pair<std::string, Fields> cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"", {}},
        {"a", {"a"}},
        {",", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.first, ','), c.second) << c.first;
    }
    // This overload appends to the vector and does not clear it first.
    Fields out = {"x"};
    split("y,z", ',', out);
    EXPECT_EQ(out, (Fields{"x", "y", "z"}));
}

TEST(CommonString, SplitWithQuotesTable) {
    // Unlike split(), this keeps an empty last field, and empty input gives one empty field.
    // Quotes are removed only when they enclose a whole, non-empty field. A quote in mid-field
    // still hides the separator, so x'y,z' stays in one piece with its quotes.
    const std::pair<std::string, Fields> cases[] = {
        {"a,'b,c',d", {"a", "b,c", "d"}},
        {"a,", {"a", ""}},
        {"", {""}},
        {"'',x", {"''", "x"}},
        {"x'y,z'", {"x'y,z'"}},
        {"\"p,q\",'r\"", {"p,q", "'r\""}},
        {"\"a b\" c", {"\"a b\" c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitWithQuotes(c.first, ','), c.second) << c.first;
    }
    // With a space as separator the quoted part is a field by itself, so here it loses its quotes.
    EXPECT_EQ(splitWithQuotes("\"a b\" c", ' '), (Fields{"a b", "c"}));
}

TEST(CommonString, ReplaceTable) {
    struct Case {
        std::string text, from, to, all, repeated;
    };
    // replaceAll() goes over the text once, while ReplaceString() also looks at its own results:
    // "aab" becomes "ab" and then "b". An empty key changes nothing in either.
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa", "aaaaaa"},
        {"aab", "ab", "b", "ab", "b"},
        {"x", "", "y", "x", "x"},
        // the value holds its own key: must end
        {"%N%", "%N%", "<%N%>", "<%N%>", "<%N%>"},
        {"a-b-c", "-", "+", "a+b+c", "a+b+c"},
    };
    for (const auto& c : cases) {
        std::string a = c.text, r = c.text;
        replaceAll(a, c.from, c.to);
        ReplaceString(r, c.from, c.to);
        EXPECT_EQ(a, c.all) << c.text;
        EXPECT_EQ(r, c.repeated) << c.text;
    }
    std::string s = "/opt/x";
    EXPECT_TRUE(replaceStart(s, "/opt", "/usr"));
    EXPECT_EQ(s, "/usr/x");
    EXPECT_FALSE(replaceStart(s, "/var", "/usr"));
    EXPECT_EQ(s, "/usr/x");
    s = "show.mseq";
    EXPECT_TRUE(replaceEnd(s, ".mseq", ".mp3"));
    EXPECT_EQ(s, "show.mp3");
    EXPECT_FALSE(replaceEnd(s, ".wav", ""));
}

TEST(CommonString, ReplaceKeywords) {
    std::string out = ReplaceKeywords("%NAME% at %TIME% on %DATE% %OTHER%", {{"NAME", "x"}});
    // The time and date change from run to run, so only their shape is matched. The unknown
    // keyword must come through with its percent signs.
    EXPECT_TRUE(std::regex_match(out, std::regex("x at \\d\\d:\\d\\d:\\d\\d on "
                                                 "\\d{4}-\\d\\d-\\d\\d %OTHER%")))
        << out;
    // Map entries win over the built-in keywords.
    EXPECT_EQ(ReplaceKeywords("%TIME%", {{"TIME", "now"}}), "now");
    EXPECT_EQ(ReplaceKeywords("%RIX_VERSION%", {}), getRixVersionTriplet());
    EXPECT_EQ(ReplaceKeywords("%RIX_BRANCH%/%RIX_SOURCE_VERSION%", {}),
              std::string(getRixBranch()) + "/" + getRixVersion());
    // A playlist named after its own keyword must not hang.
    EXPECT_EQ(ReplaceKeywords("Playing %PLAYLIST_NAME%", {{"PLAYLIST_NAME", "%PLAYLIST_NAME%"}}),
              "Playing %PLAYLIST_NAME%");
    // Keys are case-sensitive.
    EXPECT_EQ(ReplaceKeywords("%name%", {{"NAME", "x"}}), "%name%");
}

TEST(CommonString, XmlAndHtmlExtractors) {
    EXPECT_EQ(getSimpleXMLTag("<r><a> v </a></r>", "a"), "v");
    // Both tags must be present and in order, or the result is empty.
    EXPECT_EQ(getSimpleXMLTag("</a> v <a>", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("<a> v", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("v </a>", "a"), "");
    EXPECT_EQ(getSimpleXMLTag("<a></a>", "a"), "");

    const std::string page = "<h1>Title</h1><td>Model:</td><td>  Big    Box  </td>";
    // The search for the start tag begins at the label, which skips the title and the label's own
    // cell. The result is trimmed, and the four spaces inside come out as two, not one.
    EXPECT_EQ(getSimpleHTMLTTag(page, "Model:", "<td>", "</td>"), "Big  Box");
    EXPECT_EQ(getSimpleHTMLTTag(page, "Missing", "<td>", "</td>"), "");
    EXPECT_EQ(getSimpleHTMLTTag(page, "", "<h1>", "</h1>"), "Title");
    EXPECT_EQ(getSimpleHTMLTTag(page, "", "<h2>", "</h2>"), "");
    EXPECT_EQ(getSimpleHTMLTTag(page, "", "<h1>", "</nope>"), "");
    EXPECT_EQ(getSimpleHTMLTTag(page, "", "<h1>", ""), "");
    // With an empty start marker the text runs to the end even though the end marker is absent.
    // With "<h1>" as the start, an absent end marker gives an empty result.
    EXPECT_EQ(getSimpleHTMLTTag("  rest  ", "", "", "</x>"), "rest");
}

} // namespace
