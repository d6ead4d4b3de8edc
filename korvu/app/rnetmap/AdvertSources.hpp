// rnetmap::AdvertSources: the endpoints whose advert came in frames from another IPv4 source than the address it
// advertises. The backup interface may differ from the netmap port's by design, so such an advert is followed,
// and its session checks the records of the frames' source; a NOTICE says so once per endpoint. Adverts are not
// authenticated: the set is bounded, so forged ones cost at most the lines of kMostRemembered endpoints before it
// starts again. The receive engine's thread only; the counter readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/functional/hash.hpp>
#include <boost/unordered_set.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::rnetmap {

class AdvertSources {
public:
    /// The advertised IPv4 address (network order) and TCP port.
    using Endpoint = std::pair<std::uint32_t, std::uint16_t>;
    static constexpr std::size_t kMostRemembered = 1024;

    /// A session was opened for `where`, whose advert came from frames of `source` (network order). True when
    /// the two addresses differ; the first time for an endpoint, a NOTICE names both.
    bool noteOpened(Endpoint const& where, std::uint32_t source) {
        if (where.first == source) {
            return false;
        }
        differing_.bump();
        if (noticed_.size() == kMostRemembered) {
            noticed_.clear();
        }
        if (noticed_.insert(where).second) {
            KORVU_LOG_N("advert of ", text(where.first), ":", where.second, " came in frames from ", text(source),
                        ": that source's records are checked against this session");
        }
        return true;
    }

    /// Sessions opened for an advert whose frames came from another address than it advertises.
    std::uint64_t differing() const noexcept { return differing_.get(); }
    std::size_t noticed() const noexcept { return noticed_.size(); }

private:
    static std::string text(std::uint32_t ip) {
        char out[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = ip;
        inet_ntop(AF_INET, &a, out, sizeof out);
        return out;
    }

    boost::unordered_set<Endpoint, boost::hash<Endpoint>> noticed_;
    engine::Counter differing_;
};

} // namespace korvu::app::rnetmap
