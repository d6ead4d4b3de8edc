// The attachment policy of a tool adaptor: whether the transport carries memory attachments between
// processes, and if it does, how a receiver tells a record its own receive engine rebuilt here from one
// that came off the wire as it stands. The tools' drivers read it at compile time; the ownership test
// runs on whichever thread handles the message.
#pragma once

#include <concepts>
#include <type_traits>

#include "korvu/app/Message.hpp"

namespace korvu::app::utils {

/// A transport that carries no attachments: an attachment record at the start of a body is bytes from the
/// network like any other, never followed and never released; a sender's record goes out with zero
/// pointers.
struct NoAttachments {};

/// Tells whether an attachment record was rebuilt by this process's receive engine (only such a record
/// points at memory of ours); it must not touch the memory the record names.
template <typename P>
concept OwnershipTest = std::default_initializable<P> && requires(P const test, hasMemoryAttachment const& record) {
    { test(record) } -> std::same_as<bool>;
};

/// A transport that carries attachments: its queueing call takes one over (sends its bytes and releases it),
/// and its receive engine rebuilds it in memory of its own, which only OwnsAttachment recognises. A
/// transport cannot claim attachments without naming that test, or a receiver would count nothing.
template <OwnershipTest Owns>
struct RebuiltAttachments {
    using OwnsAttachment = Owns;
};

namespace attachmentpolicy_detail {

template <typename A>
struct IsRebuilt : std::false_type {};

template <typename Owns>
struct IsRebuilt<RebuiltAttachments<Owns>> : std::true_type {};

} // namespace attachmentpolicy_detail

/// One of the two policies above, and nothing else: a home-made policy could claim attachments without
/// the test.
template <typename A>
concept AttachmentPolicy = std::same_as<A, NoAttachments> || attachmentpolicy_detail::IsRebuilt<A>::value;

/// Whether a transport of policy A carries attachments.
template <AttachmentPolicy A>
inline constexpr bool kCarriesAttachments = !std::same_as<A, NoAttachments>;

/// Whether `record` was rebuilt here by a transport of policy A; never for a transport without attachments.
template <AttachmentPolicy A>
bool rebuiltHere(hasMemoryAttachment const& record) {
    if constexpr (kCarriesAttachments<A>) {
        return typename A::OwnsAttachment{}(record);
    } else {
        return false; // whatever the record says came off the network
    }
}

} // namespace korvu::app::utils
