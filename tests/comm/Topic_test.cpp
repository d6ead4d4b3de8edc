/*
 * Checks that a Topic keeps only the first 64 characters of its text, however it is built or
 * printed, and that as a map key it orders, compares and reads from a stream by those characters.
 */
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "korvu/comm/Topic.hpp"

using korvu::comm::Topic;

TEST(Topic, keepsTheFirst64Chars) {
    std::string const seventy(70, 'q');
    Topic const t(seventy);
    EXPECT_EQ(std::string(t), seventy.substr(0, 64));
    std::string const exact(64, 'e');
    EXPECT_EQ(std::string(Topic(exact.c_str())), exact);
    EXPECT_EQ(std::string(Topic("a.b")), "a.b");
    std::ostringstream os;
    os << Topic(seventy);
    EXPECT_EQ(os.str(), seventy.substr(0, 64));
}

TEST(Topic, isAMapKey) {
    std::map<Topic, int> cache;
    cache[Topic("b")] = 1;
    cache[Topic("a")] = 2;
    cache[std::string(64, 'x') + "1"] = 3;
    // Keys that differ only after the 64th character are one key, so four insertions leave three
    // entries and the later value, 4, wins.
    cache[std::string(64, 'x') + "2"] = 4; // same first 64 chars: same key
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(std::string(cache.begin()->first), "a");
    EXPECT_EQ(cache[Topic(std::string(64, 'x'))], 4);
    std::istringstream in("news.eu rest");
    Topic t;
    in >> t;
    EXPECT_EQ(t, Topic("news.eu"));
}
