// The round trip of one cache line between two cpus: one thread stores a count, the other answers with the
// same count in a line of its own, back to back. On a virtual machine the figure tells where the host has put
// the two vCPUs at the moment (sharing a last-level cache or not), which the guest's topology does not show,
// and which moves while the vCPUs idle.
//   CoreToCore_bench --cpus A B [--rounds 200000] [--times 1] [--everyMs 1000]
// Prints one line per measurement: the mean ns of a round trip.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace {

bool pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Line {
    std::atomic<long> value{0};
};

double roundTripNs(int a, int b, long rounds) {
    Line ping, pong;
    bool answerPinned = false;
    std::thread answer([&] {
        answerPinned = pin(b);
        for (long i = 1; i <= rounds; ++i) {
            while (ping.value.load(std::memory_order_acquire) != i) {
            }
            pong.value.store(i, std::memory_order_release);
        }
    });
    if (!pin(a)) {
        std::fprintf(stderr, "CoreToCore_bench: cannot run on cpu %d\n", a);
        std::exit(1);
    }
    auto const start = std::chrono::steady_clock::now();
    for (long i = 1; i <= rounds; ++i) {
        ping.value.store(i, std::memory_order_release);
        while (pong.value.load(std::memory_order_acquire) != i) {
        }
    }
    auto const end = std::chrono::steady_clock::now();
    answer.join();
    if (!answerPinned) {
        std::fprintf(stderr, "CoreToCore_bench: cannot run on cpu %d\n", b);
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(rounds);
}

long number(char const* option, char const* text) {
    char* end = nullptr;
    long const v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) {
        std::fprintf(stderr, "CoreToCore_bench: %s takes a number, not \"%s\"\n", option, text);
        std::exit(1);
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    int a = -1, b = -1;
    long rounds = 200000, times = 1, everyMs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cpus") && i + 2 < argc) {
            a = static_cast<int>(number("--cpus", argv[i + 1]));
            b = static_cast<int>(number("--cpus", argv[i + 2]));
            i += 2;
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = number("--rounds", argv[++i]);
        } else if (!std::strcmp(argv[i], "--times") && i + 1 < argc) {
            times = number("--times", argv[++i]);
        } else if (!std::strcmp(argv[i], "--everyMs") && i + 1 < argc) {
            everyMs = number("--everyMs", argv[++i]);
        } else {
            std::fprintf(stderr, "usage: CoreToCore_bench --cpus A B [--rounds N] [--times N] [--everyMs MS]\n");
            return 1;
        }
    }
    if (a < 0 || b < 0 || a == b || rounds == 0) {
        std::fprintf(stderr, "CoreToCore_bench: needs --cpus of two different cpus and --rounds above 0\n");
        return 1;
    }
    for (long t = 0; t < times; ++t) {
        if (t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
        }
        std::printf("%.0f\n", roundTripNs(a, b, rounds));
        std::fflush(stdout);
    }
}
