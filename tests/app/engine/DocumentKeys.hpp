// A transport's default document as a table of its keys, which each transport's DefaultConfig test runs: every
// key's default and description read back from the document, and no key in a section that the table leaves out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"

namespace korvu::test::documentkeys {

struct Key {
    char const* section; // nullptr: the top level
    char const* name;
    char const* value;
    char const* description; // the exact text where it is fixed, else nullptr (any sentence)
};

inline std::string where(Key const& k) {
    return std::string(k.section ? k.section : "top") + "." + k.name;
}

/// Each key's default, and its description: the exact text, or any sentence where the table gives none.
inline void expectDefaultsAndDescriptions(char const* document, std::vector<Key> const& keys) {
    app::config_detail::Config const top(document);
    for (Key const& k : keys) {
        std::string const path = k.section ? std::string(k.section) + "." + k.name : std::string(k.name);
        std::string const described = k.section ? std::string(k.section) + ".__" + k.name : std::string("__") + k.name;
        EXPECT_EQ(top.getExt<std::string>(path), k.value) << where(k);
        std::string const text = top.getExt<std::string>(described);
        if (k.description) {
            EXPECT_EQ(text, k.description) << where(k);
        } else {
            EXPECT_GT(text.size(), 10u) << where(k);
        }
    }
}

/// The tx and rx sections hold the keys the table names for them or the top level, each with its description,
/// and nothing else (the other section is an object and not listed).
inline void expectOnlyTheNamedKeys(char const* document, std::vector<Key> const& keys) {
    for (char const* section : {"tx", "rx"}) {
        std::size_t named = 0;
        for (Key const& k : keys) {
            named += (k.section == nullptr || std::string(k.section) == section) ? 1 : 0;
        }
        auto const listing = app::config_detail::Config(document, section).content({});
        EXPECT_EQ(listing.size(), 2 * named) << section;
        for (std::size_t i = 0; i + 1 < listing.size(); i += 2) {
            EXPECT_EQ(listing[i + 1].first, "__" + listing[i].first) << section << " " << listing[i].first;
        }
    }
}

} // namespace korvu::test::documentkeys
