// Records of the queue data library held by a test: released, never deleted, when the test ends.
#pragma once

#include <memory>

struct ReleaseRecord {
    template <class T>
    void operator()(T* record) const {
        record->Release();
    }
};

template <class T>
using Owned = std::unique_ptr<T, ReleaseRecord>;
