// Records and counting doubles shared by the caller suite.
#pragma once

#include "support/CallerHarness.h"

// A desk and a worker record of a log-in answer.
constexpr const char* kDesk = "/Name Room 1/CallName Room One/LcdAddr 7/ScoreAddr 9/QueueIds 3";
constexpr const char* kWorker = "/Id 1001/Name Doctor Li/Password s3cret/QueueIds 5";

// A client record that counts its releases.
class CountedClient : public CQClient {
public:
    CountedClient(const CString& id, int& released) : m_released(released) { SetId(id); }
    void Release() override {
        ++m_released;
        CQClient::Release();
    }

private:
    int& m_released;
};

// A queue record that counts its releases.
class CountedQueue : public CQueue {
public:
    CountedQueue(const CString& id, int& released) : m_released(released) { SetId(id); }
    void Release() override {
        ++m_released;
        CQueue::Release();
    }

private:
    int& m_released;
};

// A list control that counts the destruction of its window and of itself.
struct ListCtrlCounts {
    int windowsDestroyed = 0;
    int deleted = 0;
};

class CountingListCtrl : public CListCtrl {
public:
    explicit CountingListCtrl(ListCtrlCounts& counts) : m_counts(counts) {}
    ~CountingListCtrl() override { ++m_counts.deleted; }
    BOOL DestroyWindow() override {
        ++m_counts.windowsDestroyed;
        return CListCtrl::DestroyWindow();
    }

private:
    ListCtrlCounts& m_counts;
};

// True when the socket's caller list holds caller.
inline bool Holds(CPtrList& callers, CCaller* caller) {
    return callers.Find(caller) != nullptr;
}
