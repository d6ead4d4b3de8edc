// comm::inet::TabTokenizerT: cuts TAB-ended items out of received bytes held in a fixed buffer of Capacity
// bytes: the subscription text and the backup commands that receivers send to senders. Bytes are read
// straight into the free end; complete items come out in order; an unfinished item stays for the next read;
// an item that cannot fit (Capacity bytes without a TAB) is reported as overflow and never read past.
// One thread, the owner of the connection.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvu::comm::inet {

/// One item without its TAB: a command character and its text. A lone TAB gives an empty item, which has
/// neither. The text is no C string: parse it as the view it is (std::from_chars), never with strtoull or
/// sscanf, which would skip the TAB as white space and read on into the next item.
struct TabItem {
    std::string_view bytes;

    bool empty() const noexcept { return bytes.empty(); }
    /// The command character; only for an item that is not empty.
    char command() const noexcept { return bytes.front(); }
    /// What follows the command character (empty for a one-character item and for the empty item).
    std::string_view text() const noexcept { return bytes.empty() ? bytes : bytes.substr(1); }
};

template <std::size_t Capacity>
class TabTokenizerT {
    static_assert(Capacity > 0, "a tokenizer needs room for at least the TAB of an item");

public:
    static constexpr char kEnd = '\t';

    enum class Next {
        kItem,     ///< an item was cut; its bytes stay valid until the next room()
        kNone,     ///< no complete item is buffered; read more (room() is then never empty)
        kOverflow, ///< the buffer is full without a TAB: the item can never complete, give the peer up
    };

    /// The next complete item, in the order received.
    Next next(TabItem& item) noexcept {
        std::size_t const held = end_ - begin_;
        void const* const tab = std::memchr(buffer_ + begin_, kEnd, held);
        if (!tab) {
            return held == Capacity ? Next::kOverflow : Next::kNone;
        }
        std::size_t const length = static_cast<std::size_t>(static_cast<char const*>(tab) - (buffer_ + begin_));
        item.bytes = std::string_view(buffer_ + begin_, length);
        begin_ += length + 1;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
        return Next::kItem;
    }

    /// Free space at the end of the buffer, where the next received bytes go.
    struct Room {
        char* at;
        std::size_t bytes;
    };

    /// The free space, after moving an unfinished item to the front: this ends the validity of the items
    /// already cut.
    Room room() noexcept {
        if (begin_ != 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return Room{buffer_ + end_, Capacity - end_};
    }

    /// Counts `n` bytes received into the last room(); more than that room holds counts as the room.
    void received(std::size_t n) noexcept { end_ += n < Capacity - end_ ? n : Capacity - end_; }

    /// Bytes held that are not yet part of a cut item.
    std::size_t held() const noexcept { return end_ - begin_; }

    void clear() noexcept { begin_ = end_ = 0; }

private:
    char buffer_[Capacity];
    std::size_t begin_ = 0; // the first byte not yet cut
    std::size_t end_ = 0;   // one past the last byte received
};

} // namespace korvu::comm::inet
