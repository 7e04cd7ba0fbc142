// CMediaShow: the interface of an output that plays or shows media messages (a voice engine, an
// LED driver). The library defines it for hosts and uses none of its operations.
#pragma once

#include "siblings/marquee/MediaMsg.h"

class CMediaShow {
public:
    virtual ~CMediaShow() = default;
    // Plays or shows the message; TRUE when it was accepted.
    virtual BOOL Show(const CMediaMsg& message) = 0;
    // Clears what is shown.
    virtual void Clear() = 0;
    // TRUE while the output can take a message.
    virtual BOOL IsReady() const = 0;
};
