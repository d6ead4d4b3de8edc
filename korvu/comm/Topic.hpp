// comm::Topic: the name a message travels by, at most 64 chars stored inline. Applications publish and
// subscribe with it; the NetContexts key their sender caches on it. A plain value.
#pragma once

#include "korvu/text/TypedString.hpp"

namespace korvu::comm {

inline constexpr char TOPIC[] = "TOPIC";

class Topic : public text::TypedString<TOPIC, 64> {
public:
    using text::TypedString<TOPIC, 64>::TypedString;
};

static_assert(sizeof(Topic) == 64, "a topic is its 64 chars and nothing else");

} // namespace korvu::comm
