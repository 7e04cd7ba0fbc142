#include "platform/ScratchString.h"

#include <string>
#include <utility>

namespace {

// Enough for the deepest nesting seen in practice; a buffer beyond it is simply freed.
constexpr int kSpareBuffers = 4;

struct SpareBuffers {
    std::string buffers[kSpareBuffers];
    int count = 0;
};

thread_local SpareBuffers t_spares;

}  // namespace

CScratchString::CScratchString() {
    if (t_spares.count > 0) {
        m_string.Str() = std::move(t_spares.buffers[--t_spares.count]);
        m_string.Empty();
    }
}

CScratchString::~CScratchString() {
    if (t_spares.count < kSpareBuffers) {
        t_spares.buffers[t_spares.count++] = std::move(m_string.Str());
    }
}
