// Local file names derived from urls: no transfer needed, so these run on
// every platform.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/download.h"

namespace {

TEST(LocalNameTest, FollowsTheLastPathSegmentOfTheUrl) {
    struct Case {
        std::string url;
        std::string name;
        bool acceptable;
    };
    const std::string long300(300, 'n');
    std::string straddle = std::string(257, 's') + "%41%42";
    std::vector<Case> cases = {
        {"http://h/pkg/model%20pack.zip?x=1", "model pack.zip", true},
        {"http://h/pkg/dir/", "dir/", false},
        {"http://h/pkg/a%41", "aA", true},
        {"http://h/pkg/%4G.zip", "\x40.zip", true},
        {"http://h/pkg/%G4.zip", "\x04.zip", true},
        {"http://h/pkg/ab%zzcd", "ab", true},
        {"http://h/pkg/a%4", "a%4", true},
        {"http://h/pkg/a%4?x=1", "a%4", true},
        {"http://h/pkg/a%", "a%", true},
        {"http://h/pkg/%2E%2E%2Fx", "../x", false},
        {"http://h/pkg/a%5Cb", "a\\b", false},
        {"http://h/pkg/c%3Ad", "c:d", false},
        {"http://h/pkg/a%2fb?q=/c", "a/b", false},
        {"http://h/pkg/%00abc", "", false},
        {"http://h/pkg/.", ".", false},
        {"http://h/pkg/..", "..", false},
        {"http://h/pkg/...", "...", true},
        {"model.zip?x=1", "model.zip", true},
        {"a/", "a/", false},
        {"/x", "x", true},
        {"", "", false},
        {"?x=1", "", false},
        {"http://h/pkg/" + long300, long300.substr(0, 258), true},
        {"http://h/pkg/" + straddle, std::string(257, 's') + "A", true},
        {"http://h/pkg/" +
             [] {
                 std::string s;
                 for (int i = 0; i < 300; ++i) s += "%41";
                 return s;
             }(),
         std::string(258, 'A'), true},
    };
    for (const Case& c : cases) {
        std::string name = localNameFromUrl(c.url.c_str());
        EXPECT_EQ(name, c.name) << "url " << c.url;
        EXPECT_EQ(isAcceptableLocalName(name), c.acceptable) << "url " << c.url << " name " << name;
    }
}

}  // namespace
