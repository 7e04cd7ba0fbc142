/*
 * Keeps a queue's clients in order in a list of owned pointers. A client handed to AddQClient or
 * built by FromString belongs to the queue until ReleaseQClient, a newly read record or the
 * destructor releases it. Lookups by id scan from the head and take the first match. A counter
 * shared by all queues rises with each SetId, so a caller can compare two readings to learn
 * whether an id may have changed.
 */
#include "siblings/tessera/Queue.h"

#include <atomic>

#include "siblings/tessera/QClient.h"
#include "siblings/tessera/RecordText.h"
#include "text/MessageText.h"

namespace {

const char kClientMarker[] = "`qClient`";

// Queues of different hosts may live on different threads.
std::atomic<uint64_t> g_idChanges{0};

// The node of the first client with that id, or null.
POSITION FindClient(const CPtrList& clients, const CString& id) {
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        // GetNext moves pos on, so the node has to be remembered before the call.
        const POSITION at = pos;
        const auto* client = static_cast<const CQClient*>(clients.GetNext(pos));
        if (client->GetId(0) == id) {
            return at;
        }
    }
    return nullptr;
}

// Inserts client so that it stands at index pos (-1 or past the end: the tail).
void InsertAt(CPtrList& clients, CQClient* client, int pos) {
    // FindIndex gives null past the end, which leads to the tail like a negative pos. With three
    // clients, 1 inserts between the first and the second, and 3 appends.
    const POSITION before = pos < 0 ? nullptr : clients.FindIndex(pos);
    if (before == nullptr) {
        clients.AddTail(client);
    } else {
        clients.InsertBefore(before, client);
    }
}

}  // namespace

CQueue::CQueue(HWND window) : m_window(window) {}

void CQueue::SetId(const CString& id) {
    m_id = id;
    // Relaxed order is enough for the count itself; it does not publish the new id to other
    // threads.
    g_idChanges.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CQueue::GetIdChangeCount() {
    return g_idChanges.load(std::memory_order_relaxed);
}

CQueue::~CQueue() {
    ReleaseClients();
}

void CQueue::ReleaseClients() {
    while (!m_clients.IsEmpty()) {
        // The client leaves the list before it is released, so the list holds no dead pointer.
        static_cast<CQClient*>(m_clients.RemoveHead())->Release();
    }
}

// Takes ownership of the client and ignores null. Duplicate ids are not checked: a second client
// with the same id stays hidden from id lookups while the first stands before it.
void CQueue::AddQClient(CQClient* client, const CString&, int pos, int) {
    if (client != nullptr) {
        InsertAt(m_clients, client, pos);
    }
}

void CQueue::ReleaseQClient(CString id, int, const CString&) {
    const POSITION at = FindClient(m_clients, id);
    if (at != nullptr) {
        auto* client = static_cast<CQClient*>(m_clients.GetAt(at));
        m_clients.RemoveAt(at);
        client->Release();
    }
}

// pos counts in the list without the moved client. From A, B, C, moving A to 1 leaves B, C and
// inserts before C, giving B, A, C; moving it to 2 puts it at the tail.
void CQueue::MoveQClient(CString id, int pos, const CString&) {
    const POSITION at = FindClient(m_clients, id);
    if (at != nullptr) {
        auto* client = static_cast<CQClient*>(m_clients.GetAt(at));
        m_clients.RemoveAt(at);
        InsertAt(m_clients, client, pos);
    }
}

void CQueue::Release() {
    delete this;
}

// The result still belongs to the queue and is valid only until the queue releases that client.
CQClient* CQueue::GetQClient(CString id, int, int) {
    const POSITION at = FindClient(m_clients, id);
    return at != nullptr ? static_cast<CQClient*>(m_clients.GetAt(at)) : nullptr;
}

DWORD CQueue::FromString(const CString& text) {
    const int firstClient = text.Find(kClientMarker);
    // Cutting at the first client marker keeps a client's "/Id" or "/Name" from being read as the
    // queue's.
    const CString head = RecordHead(firstClient < 0 ? text : text.Left(firstClient));
    const CString id = GetStrValue(head, "/Id");
    if (id.IsEmpty()) {
        return 1;
    }
    // Goes through SetId so that the change count rises, even when the id is the same as before.
    SetId(id);
    m_name = GetStrValue(head, "/Name");
    m_showName = GetStrValue(head, "/ShowName");
    m_state = ReadWord(head, "/State ");
    m_maxClients = ReadWord(head, "/MaxClients ");
    m_minClients = ReadWord(head, "/MinClients ");

    // Runs only after the id check, so a rejected text keeps the clients. An accepted one drops
    // them even if it lists none, and pointers obtained earlier become invalid.
    ReleaseClients();
    if (firstClient >= 0) {
        CStringArray records;
        SplitString(text.Mid(firstClient), records, kClientMarker);
        for (int i = 0; i < records.GetSize(); ++i) {
            auto* client = new CQClient();
            // A piece without an id is rejected and released here instead of joining the queue.
            if (client->FromString(records[i]) != 0) {
                client->Release();
            } else {
                m_clients.AddTail(client);
            }
        }
    }
    return 0;
}

CString CQueue::GetShowName() {
    return m_showName.IsEmpty() ? m_name : m_showName;
}

// Compares pointers, not ids, and does not dereference the argument. The index starts at 0; a
// client that is not in this queue gives -1.
int CQueue::GetQClientPos(CQClient* client) {
    int index = 0;
    for (POSITION pos = m_clients.GetHeadPosition(); pos != nullptr; ++index) {
        if (m_clients.GetNext(pos) == client) {
            return index;
        }
    }
    return -1;
}

CString CQueue::ToString() const {
    CString text =
        FormatString("/Id %s/Name %s/ShowName %s/State %u/MaxClients %u/MinClients %u",
                     EscapeValue(m_id).GetString(), EscapeValue(m_name).GetString(),
                     EscapeValue(m_showName).GetString(), static_cast<unsigned>(m_state),
                     static_cast<unsigned>(m_maxClients), static_cast<unsigned>(m_minClients));
    // Each client follows behind its own marker, the layout that FromString splits again, so the
    // order of the list survives a round trip.
    for (POSITION pos = m_clients.GetHeadPosition(); pos != nullptr;) {
        text += kClientMarker;
        text += static_cast<const CQClient*>(m_clients.GetNext(pos))->ToString();
    }
    return text;
}

// Counts the whole list whatever the argument, so suspended clients are included in the number an
// idle display shows.
DWORD CQueue::GetCount(int) const {
    return static_cast<DWORD>(m_clients.GetCount());
}
