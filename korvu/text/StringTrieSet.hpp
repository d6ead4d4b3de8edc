// text::StringTrieSet: the subscription patterns of one receive engine or sending session, as a PATRICIA
// trie of keys with a prefix flag. A pattern is an exact topic, or a prefix written with one trailing '*'.
// check() runs on every received or outgoing record, on the topic bytes in place, and allocates nothing.
// Not thread-safe: the owning engine's thread alone adds, erases and checks.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

// g++ 12 reports a false -Warray-bounds inside the trie's node code once it is inlined at -O3 (the child
// array of an internal node read through a node base pointer); the code is the standard library's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tag_and_trait.hpp>
#include <ext/pb_ds/trie_policy.hpp>
#pragma GCC diagnostic pop

namespace korvu::text {
namespace stringtrieset_detail {

/// A key is its bytes, one branch per byte value. Iterators are plain pointers so that a topic that lies
/// in a received buffer can be compared against the trie's prefixes without being copied into a string.
struct stringAccessTraits {
    using size_type = std::size_t;
    using key_type = std::string;
    using key_const_reference = std::string const&;
    using const_iterator = char const*;
    using e_type = char;

    enum { max_size = 256 };

    static const_iterator begin(key_const_reference key) noexcept { return key.data(); }
    static const_iterator end(key_const_reference key) noexcept { return key.data() + key.size(); }
    static size_type e_pos(e_type e) noexcept { return static_cast<unsigned char>(e); }
};

/// Which child slots of an inner node are taken: slot 0 holds the key that ends at the node's prefix,
/// slot 1 + b the keys whose next byte is b. The trie's node iterators reach children only by rank, so
/// the check finds the one child it needs by counting the taken slots below it. Empty on leaves.
struct ChildSlots {
    static constexpr std::size_t kSlots = stringAccessTraits::max_size + 1;
    std::uint64_t bits[(kSlots + 63) / 64] = {};

    bool empty() const noexcept {
        for (std::uint64_t const w : bits) {
            if (w) {
                return false;
            }
        }
        return true;
    }
    bool has(std::size_t slot) const noexcept { return (bits[slot / 64] >> (slot % 64)) & 1u; }
    void set(std::size_t slot) noexcept { bits[slot / 64] |= std::uint64_t{1} << (slot % 64); }
    /// The number of taken slots below `slot`: the rank of its child among the node's children.
    std::size_t rank(std::size_t slot) const noexcept {
        std::size_t r = 0;
        for (std::size_t w = 0; w < slot / 64; ++w) {
            r += static_cast<std::size_t>(std::popcount(bits[w]));
        }
        std::uint64_t const below = (std::uint64_t{1} << (slot % 64)) - 1;
        return r + static_cast<std::size_t>(std::popcount(bits[slot / 64] & below));
    }
};

/// Node-update policy of the trie: keeps each node's ChildSlots and supplies the wildcard search.
template <typename Node_CItr, typename Node_Itr, typename _ATraits, typename _Alloc>
class string_wildcard_trie_search {
public:
    using metadata_type = ChildSlots;
    using node_iterator = Node_Itr;
    using node_const_iterator = Node_CItr;
    using access_traits = _ATraits;
    using allocator_type = _Alloc;
    using size_type = std::size_t;

    /// Whether an entry at or below `nd` matches the topic [topic, topic + len); the first `depth` bytes
    /// are already known to equal the node's prefix. A key equal to the topic matches; a prefix entry's
    /// key matches every topic it begins.
    bool checkNode(node_const_iterator nd, std::size_t depth, char const* topic, std::size_t len) const noexcept {
        auto const [b, e] = nd.valid_prefix();
        std::size_t const keyLen = static_cast<std::size_t>(e - b);
        if (len < keyLen) {
            return false;
        }
        if (keyLen > depth && std::memcmp(b + depth, topic + depth, keyLen - depth) != 0) {
            return false;
        }
        ChildSlots const& slots = nd.get_metadata();
        if (slots.empty()) {
            assert(nd.num_children() == 0);
            return len == keyLen || (*nd)->second;
        }
        // The entry that ends right here, then the one branch the topic's next byte selects.
        if (slots.has(0) && checkNode(nd.get_child(0), keyLen, topic, len)) {
            return true;
        }
        if (len == keyLen) {
            return false;
        }
        std::size_t const slot = 1 + access_traits::e_pos(topic[keyLen]);
        return slots.has(slot) && checkNode(nd.get_child(slots.rank(slot)), keyLen, topic, len);
    }

protected:
    /// Called by the trie, bottom-up, for every node whose children changed.
    void operator()(node_iterator nd, node_const_iterator /*end*/) const {
        ChildSlots& slots = const_cast<ChildSlots&>(nd.get_metadata());
        slots = ChildSlots{};
        std::size_t const n = nd.num_children();
        if (n == 0) {
            return;
        }
        auto const [pb, pe] = nd.valid_prefix();
        std::size_t const branchAt = static_cast<std::size_t>(pe - pb);
        for (std::size_t i = 0; i < n; ++i) {
            auto const [cb, ce] = nd.get_child(i).valid_prefix();
            bool const endsHere = static_cast<std::size_t>(ce - cb) <= branchAt;
            slots.set(endsHere ? 0 : 1 + access_traits::e_pos(cb[branchAt]));
        }
    }

    virtual node_const_iterator node_begin() const = 0;
    virtual node_iterator node_begin() = 0;
    virtual node_const_iterator node_end() const = 0;
    virtual node_iterator node_end() = 0;
    virtual ~string_wildcard_trie_search() = default;
};

class StringTrieSet : public __gnu_pbds::trie<std::string, bool, stringAccessTraits, __gnu_pbds::pat_trie_tag,
                                              string_wildcard_trie_search> {
public:
    /// "k*" makes k a prefix entry, whatever was there; "k" adds an exact entry unless k is present.
    void add(std::string const& pattern) {
        if (!pattern.empty() && pattern.back() == '*') {
            (*this)[pattern.substr(0, pattern.size() - 1)] = true;
        } else {
            insert(std::make_pair(pattern, false));
        }
    }

    /// Removes the entry of the key, whatever its flag; a trailing '*' is ignored, an absent key too.
    void erase(std::string const& pattern) {
        if (!pattern.empty() && pattern.back() == '*') {
            trie::erase(pattern.substr(0, pattern.size() - 1));
        } else {
            trie::erase(pattern);
        }
    }

    /// True if an entry's key equals the topic, or a prefix entry's key begins it. The bytes need no
    /// terminating zero.
    bool check(char const* topic, std::size_t len) const noexcept {
        node_const_iterator const root = node_begin();
        return root != node_end() && checkNode(root, 0, topic, len);
    }
};

} // namespace stringtrieset_detail

using StringTrieSet = stringtrieset_detail::StringTrieSet;

} // namespace korvu::text
