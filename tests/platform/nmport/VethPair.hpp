// A veth pair for the AF_PACKET tests and benchmark: nmva (198.18.0.1) here, nmvb (198.18.0.2) in a
// network namespace of its own that runOnFar() enters for one call on a thread of its own; each end has
// as many TX and RX queues as asked. IPv6 is off
// on both ends so that no router or neighbour traffic mixes in. Needs root inside a private namespace
// (scripts/in-netns); built and used by one test thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvu::test::nmport {

inline bool shell(std::string const& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// Turns IPv6 off on an interface of the calling thread's namespace (/proc/sys/net is the opener's).
inline bool ipv6Off(std::string const& ifname) {
    std::string const path = "/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6";
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) {
        return true; // no IPv6 in this kernel
    }
    std::ofstream f(path);
    return static_cast<bool>(f << "1\n");
}

/// The MAC address of an interface of the calling thread's namespace.
inline bool macOf(char const* ifname, unsigned char* mac) {
    int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool const ok = s >= 0 && ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    if (ok) {
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    }
    if (s >= 0) {
        ::close(s);
    }
    return ok;
}

/// True inside a namespace of our own: no interface but lo and the test's own nm* links.
inline bool inPrivateNetns() {
    struct if_nameindex* const list = ::if_nameindex();
    bool onlyOurs = list != nullptr;
    for (struct if_nameindex const* i = list; onlyOurs && i->if_index != 0; ++i) {
        std::string const name = i->if_name;
        onlyOurs = name == "lo" || name.rfind("nm", 0) == 0;
    }
    if (list != nullptr) {
        ::if_freenameindex(list);
    }
    return onlyOurs;
}

class VethPair {
public:
    static constexpr char const* kNear = "nmva";
    static constexpr char const* kFar = "nmvb";
    static constexpr char const* kNearIp = "198.18.0.1";
    static constexpr char const* kFarIp = "198.18.0.2";

    /// queues: TX and RX queues of each end.
    explicit VethPair(unsigned queues = 1) {
        std::string const q = " numtxqueues " + std::to_string(queues) + " numrxqueues " + std::to_string(queues);
        created_ = inPrivateNetns() && shell("ip link add nmva" + q + " type veth peer name nmvb" + q);
        if (!created_) {
            return;
        }
        // A thread makes the far namespace and stays in it while the link moves there by the thread's id.
        std::promise<int> made;
        std::promise<void> moved;
        std::thread holder([&] {
            bool const ok = ::unshare(CLONE_NEWNET) == 0;
            farNs_ = ok ? ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC) : -1;
            made.set_value(ok ? static_cast<int>(::syscall(SYS_gettid)) : 0);
            moved.get_future().wait();
        });
        int const tid = made.get_future().get();
        moved_ = tid != 0 && shell("ip link set nmvb netns " + std::to_string(tid));
        moved.set_value();
        holder.join();
        ok_ = farNs_ >= 0 && moved_ && shell("ip link set lo up") && ipv6Off(kNear) &&
              shell(std::string("ip addr add ") + kNearIp + "/24 dev nmva") && shell("ip link set nmva up");
        ok_ = ok_ && runOnFar([] {
                  return shell("ip link set lo up") && ipv6Off(kFar) &&
                         shell(std::string("ip addr add ") + kFarIp + "/24 dev nmvb") && shell("ip link set nmvb up");
              });
    }
    ~VethPair() {
        if (created_) {
            shell("ip link del nmva");
        }
        if (farNs_ >= 0) {
            ::close(farNs_);
        }
    }
    VethPair(VethPair const&) = delete;
    VethPair& operator=(VethPair const&) = delete;

    bool ok() const { return ok_; }

    /// Runs fn on a thread inside the far namespace; its sockets belong there. False if it cannot enter.
    template <typename Fn>
    bool runOnFar(Fn&& fn) {
        bool result = false;
        std::thread t([&] { result = ::setns(farNs_, CLONE_NEWNET) == 0 && fn(); });
        t.join();
        return result;
    }

    /// Starts fn on a thread inside the far namespace; join it yourself.
    template <typename Fn>
    std::thread startOnFar(Fn&& fn) {
        return std::thread([this, fn = std::forward<Fn>(fn)]() mutable {
            if (::setns(farNs_, CLONE_NEWNET) == 0) {
                fn();
            }
        });
    }

private:
    int farNs_ = -1;
    bool created_ = false;
    bool moved_ = false;
    bool ok_ = false;
};

} // namespace korvu::test::nmport
