// The one cache-line size the library aligns its shared hot fields to.
// g++ 12 refuses std::hardware_destructive_interference_size in headers under -Werror.
#pragma once

#include <cstddef>

namespace korvu::os {

inline constexpr std::size_t kCacheLineSize = 64;

} // namespace korvu::os
