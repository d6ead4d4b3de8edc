// The attachment record's release functions and file mapping.
#include "korvu/app/Message.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvu/Exception.hpp"

namespace korvu::app {

// For an attachment allocated with malloc. The pointer is cleared afterwards, so a second call
// passes nullptr to std::free.
void hasMemoryAttachment::free(hasMemoryAttachment* a) noexcept {
    std::free(a->attachment);
    a->attachment = nullptr;
}

std::uint64_t hasMemoryAttachment::mapFile(char const* path) {
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KORVU_THROW(std::runtime_error, "map failed for " << path);
    }
    struct stat st;
    void* mapped = MAP_FAILED;
    // An empty file or a failed fstat leaves mapped at MAP_FAILED, and that gives the same refusal
    // as a failed mmap.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) {
        KORVU_THROW(std::runtime_error, "map failed for " << path);
    }
    attachment = mapped;
    len = static_cast<std::uint64_t>(st.st_size);
    releaseFunc = &hasMemoryAttachment::unmap;
    return len;
}

void hasMemoryAttachment::unmap(hasMemoryAttachment* a) noexcept {
    ::munmap(a->attachment, a->len);
    a->attachment = nullptr;
}

} // namespace korvu::app
