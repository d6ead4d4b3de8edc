/*
 * Tests the message header, how a type's tag is found, and the memory attachment record. The
 * header test copies the header's eight bytes and checks where the tag lands, then checks that the
 * 48-bit carrier and the tag keep each other's values. A type's tag comes either from its own
 * static typeTag or from a MessageTag specialization. The attachment tests cover release with
 * free, mapping a file, and mapFile failures, which throw and leave every field zero.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::MsgHead;

namespace {

struct Sample {
    static constexpr std::uint16_t typeTag = 1001;
    char body[24];
};

struct Untagged {
    int x;
};

// A temporary file that removes itself.
struct TempFile {
    // mkstemp rewrites the XXXXXX in name in place, so path is read from name after the call;
    // bytes of zero gives an empty file.
    explicit TempFile(std::size_t bytes) {
        char name[] = "/tmp/korvu-message-XXXXXX";
        int const fd = mkstemp(name);
        path = name;
        std::string const content(bytes, 'k');
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(bytes));
        close(fd);
    }
    // The file is unlinked when the object leaves scope, even after a failed assertion.
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

} // namespace

// Untagged has no typeTag of its own, so its tag of 1500 comes from this specialization; it has to
// be declared before typeTagOf<Untagged> is first used.
template <>
struct korvu::app::MessageTag<Untagged> {
    static constexpr std::uint16_t value = 1500;
};

TEST(MsgHead, tagIsInTheLastTwoBytesLittleEndian) {
    MsgHead h;
    h.typeTag = korvu::app::typeTagOf<Sample>;
    unsigned char bytes[8];
    std::memcpy(bytes, &h, 8);
    // 1001 is 0x03E9, so with the other fields zero the bytes are 0xE9 then 0x03 at offsets 6 and
    // 7.
    unsigned char const expected[8] = {0, 0, 0, 0, 0, 0, 0xE9, 0x03};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    // The carrier shares the eight bytes with the tag; setting it must leave typeTag at 1001.
    h.setCarrier48(0x0000A1B2C3D4E5F6ull);
    EXPECT_EQ(h.carrier48(), 0xA1B2C3D4E5F6ull);
    EXPECT_EQ(h.typeTag, 1001);
}

TEST(MessageTag, tagsComeFromTheTypeOrFromOutside) {
    static_assert(korvu::app::typeTagOf<Sample> == 1001);
    static_assert(korvu::app::typeTagOf<Untagged> == 1500);
    static_assert(korvu::app::MessageType<Sample> && korvu::app::MessageType<Untagged>);
    static_assert(!korvu::app::MessageType<int>);
}

TEST(hasMemoryAttachment, freeNullsThePointerAndKeepsTheLength) {
    hasMemoryAttachment a;
    a.attachment = std::malloc(100);
    a.len = 100;
    // releaseFunc is set by hand here because the block comes from malloc and not from mapFile.
    a.releaseFunc = &hasMemoryAttachment::free;
    a.release();
    EXPECT_EQ(a.attachment, nullptr);
    EXPECT_EQ(a.len, 100u);
}

TEST(hasMemoryAttachment, mapFileMapsTheWholeFileUntilReleased) {
    TempFile f(1000);
    hasMemoryAttachment a;
    EXPECT_EQ(a.mapFile(f.path.c_str()), 1000u);
    EXPECT_EQ(a.len, 1000u);
    ASSERT_NE(a.attachment, nullptr);
    EXPECT_EQ(static_cast<char const*>(a.attachment)[999], 'k');
    a.release();
    EXPECT_EQ(a.attachment, nullptr);
}

TEST(hasMemoryAttachment, mapFileFailuresThrowAndLeaveTheRecordUntouched) {
    TempFile empty(0);
    struct Case {
        std::string path;
    } const cases[] = {{"/nonexistent/korvu-file"}, {empty.path}, {"/tmp"}};
    for (auto const& c : cases) {
        hasMemoryAttachment a;
        try {
            a.mapFile(c.path.c_str());
            ADD_FAILURE() << "no throw for " << c.path;
        } catch (std::runtime_error const& e) {
            // rfind at position 0 only checks the message's start, so the line number after the
            // colon may be anything.
            EXPECT_EQ(std::string(e.what()).rfind("map failed for " + c.path + " at korvu/app/src/Message.cpp:", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(a.releaseFunc, nullptr) << c.path;
        EXPECT_EQ(a.attachment, nullptr) << c.path;
        EXPECT_EQ(a.len, 0u) << c.path;
    }
}
