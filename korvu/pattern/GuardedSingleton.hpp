// Process-wide singletons made and destroyed explicitly: GuardedSingleton<T> holds the one instance
// pointer, SingletonGuardian<T> owns the instance for its own lifetime. Creation and destruction happen
// on the main thread while no other thread uses the singleton; the pointer is therefore not atomic.
#pragma once

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "korvu/Exception.hpp"

namespace korvu::pattern {

/// Base of a singleton type T; T befriends SingletonGuardian<T> when its constructor is not public.
template <typename T>
class GuardedSingleton {
public:
    /// The live instance, or null.
    static T* instance() noexcept { return pInstance_s; }

    static inline T* pInstance_s = nullptr;

protected:
    GuardedSingleton() = default;
    ~GuardedSingleton() = default;
    GuardedSingleton(GuardedSingleton const&) = delete;
    GuardedSingleton& operator=(GuardedSingleton const&) = delete;
};

/// Owns the instance of T from construction to destruction; a second guardian while one lives throws.
template <typename T>
class SingletonGuardian {
public:
    template <typename... Args>
    explicit SingletonGuardian(Args&&... args) {
        if (GuardedSingleton<T>::pInstance_s) {
            KORVU_THROW(std::runtime_error, "Cannot reinitialize typeid=" << typeid(T).name());
        }
        GuardedSingleton<T>::pInstance_s = new T(std::forward<Args>(args)...);
    }

    virtual ~SingletonGuardian() {
        delete GuardedSingleton<T>::pInstance_s;
        GuardedSingleton<T>::pInstance_s = nullptr;
    }

    SingletonGuardian(SingletonGuardian const&) = delete;
    SingletonGuardian& operator=(SingletonGuardian const&) = delete;
};

} // namespace korvu::pattern
