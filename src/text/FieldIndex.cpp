#include "text/FieldIndex.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

thread_local const CFieldIndex* t_innermost = nullptr;

constexpr int kBlock = 16;

// Bit i set when bytes[i] is ch, for the kBlock bytes at bytes.
unsigned MatchMask(const char* bytes, char ch) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // The byte repeated through a 32-bit word: a splat from a register, where one of a single
    // byte goes through memory and stalls the load that follows the store.
    const __m128i needle =
        _mm_set1_epi32(static_cast<int>(static_cast<unsigned char>(ch) * 0x01010101u));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
#else
    unsigned mask = 0;
    for (int i = 0; i < kBlock; ++i) {
        mask |= static_cast<unsigned>(bytes[i] == ch) << i;
    }
    return mask;
#endif
}

// Calls visit(offset) for every byte ch among the length bytes at bytes, in order, until it
// returns false: a block at a time, so that the cost does not depend on how the bytes fall.
template <typename Visit>
void ForEachByte(const char* bytes, int length, char ch, Visit visit) {
    int base = 0;
    for (; base + kBlock <= length; base += kBlock) {
        for (unsigned mask = MatchMask(bytes + base, ch); mask != 0; mask &= mask - 1) {
            if (!visit(base + __builtin_ctz(mask))) {
                return;
            }
        }
    }
    if (base == length) {
        return;
    }
    if (length >= kBlock) {
        // The last bytes as the end of the block that ends the bytes, its bytes already looked at
        // left out: no byte outside the bytes is read, none is copied.
        const int last = length - kBlock;
        const unsigned seen = (1u << (base - last)) - 1;
        for (unsigned mask = MatchMask(bytes + last, ch) & ~seen; mask != 0; mask &= mask - 1) {
            if (!visit(last + __builtin_ctz(mask))) {
                return;
            }
        }
        return;
    }
    for (; base < length; ++base) {
        if (bytes[base] == ch && !visit(base)) {
            return;
        }
    }
}

}  // namespace

// A "/" never continues a character of GBK or UTF-8, so a byte search finds every field start
// that the multibyte-aware search of MessageText would find. A run of odd length ends with the
// slash that begins a field; the pairs before it are escaped slashes of the value before.
CFieldIndex::CFieldIndex(const CString& text)
    : m_text(text), m_data(text.GetString()), m_length(text.GetLength()), m_outer(t_innermost) {
    // The run of slashes seen last: none yet, and none that a slash at offset 0 would continue.
    int runStart = -1;
    int runEnd = -2;
    auto endRun = [&] {
        if (runStart >= 0 && (runEnd - runStart) % 2 == 0) {
            Add(runEnd);
        }
    };
    ForEachByte(m_data, m_length, '/', [&](int slash) {
        if (slash != runEnd + 1) {
            endRun();
            runStart = slash;
        }
        runEnd = slash;
        return true;
    });
    endRun();
    // The bytes after the slashes fill whole blocks, padded with a "/" that no key has there.
    const size_t padded = (static_cast<size_t>(m_count) + kBlock - 1) / kBlock * kBlock;
    if (m_count > kInlineFields) {
        m_spill.push_back(m_length);
        m_spillSeconds.resize(padded, '/');
        m_starts = m_spill.data();
        m_seconds = m_spillSeconds.data();
    } else {
        m_inline[m_count] = m_length;
        std::fill(m_inlineSeconds.begin() + m_count, m_inlineSeconds.begin() + padded, '/');
    }
    m_blocks = static_cast<int>(padded / kBlock);
    t_innermost = this;
}

CFieldIndex::~CFieldIndex() {
    assert(t_innermost == this);
    t_innermost = m_outer;
}

// The byte after a field's slash is the terminating zero for a lone "/" at the end of the text.
void CFieldIndex::Add(int start) {
    if (m_count < kInlineFields) {
        m_inline[m_count] = start;
        m_inlineSeconds[m_count] = m_data[start + 1];
        ++m_count;
    } else {
        Spill(start);
    }
}

void CFieldIndex::Spill(int start) {
    if (m_count == kInlineFields) {
        m_spill.assign(m_inline.begin(), m_inline.begin() + m_count);
        m_spillSeconds.assign(m_inlineSeconds.begin(), m_inlineSeconds.begin() + m_count);
    }
    m_spill.push_back(start);
    m_spillSeconds.push_back(m_data[start + 1]);
    ++m_count;
}

const CFieldIndex* CFieldIndex::Of(const CString& text) {
    for (const CFieldIndex* index = t_innermost; index != nullptr; index = index->m_outer) {
        if (&index->m_text == &text) {
            return index->m_data == text.GetString() && index->m_length == text.GetLength()
                       ? index
                       : nullptr;
        }
    }
    return nullptr;
}

bool CFieldIndex::CanLookUp(const char* key, int keyLength) {
    if (keyLength < 2 || key[0] != '/') {
        return false;
    }
    for (int i = 1; i < keyLength; ++i) {
        if (key[i] == '/') {
            return false;
        }
    }
    return true;
}

// A key holds no "/" but its first, so a match lies inside one field: comparing each field's
// first bytes finds what a search of the text would. The fields whose byte after the slash is the
// key's are found a block at a time; only they are compared further.
int CFieldIndex::Find(const char* key, int keyLength, bool spaced, int from, int& end) const {
    const int needed = keyLength + (spaced ? 1 : 0);
    int found = -1;
    ForEachByte(m_seconds, m_blocks * kBlock, key[1], [&](int field) {
        const int start = m_starts[field];
        const int fieldEnd = m_starts[field + 1];
        if (start < from || fieldEnd - start < needed ||
            (spaced && m_data[start + keyLength] != ' ')) {
            return true;
        }
        // Keys are short: a plain loop beats a call to memcmp.
        int same = 2;
        while (same < keyLength && m_data[start + same] == key[same]) {
            ++same;
        }
        if (same < keyLength) {
            return true;
        }
        found = start;
        end = fieldEnd;
        return false;
    });
    return found;
}
