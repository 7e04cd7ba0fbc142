// UndoJournal: takes in-memory state back to what it was when the journal was last emptied.
//
// The server core changes its model while a command runs and learns only at the commit whether
// the store kept the change. Before it changes a value it tells the journal: KeepEntry for an
// entry of a map (its value, or that it was absent), KeepValue for a variable, OnUndo for a step
// that is cheaper to reverse than to copy (an insertion into a long list). Undo runs the reverse
// steps newest first, so the oldest kept value of anything is what remains; Forget empties the
// journal once the change is committed.
//
// The cost is the changes made, never the size of the model: an entry or variable is copied at
// its first change only (later changes of it are skipped), a list step records one position. The
// journal may span several commands (a group committed together); it holds references to the
// maps and variables it was given, which must outlive it or its next Forget or Undo, and stay
// where they are (entries of node-based maps do).
#pragma once

#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qserver {

class UndoJournal {
public:
    UndoJournal() = default;
    UndoJournal(const UndoJournal&) = delete;
    UndoJournal& operator=(const UndoJournal&) = delete;

    // Keeps the entry of key in map (a std::map or the like) as it is now: Undo puts its value
    // back, or erases it when it is absent now.
    template <typename Map>
    void KeepEntry(Map& map, const typename Map::key_type& key) {
        auto it = map.find(key);
        if (it == map.end()) {
            m_steps.emplace_back([&map, key] { map.erase(key); });
            return;
        }
        if (!m_kept.insert(&it->second).second) {
            return;
        }
        m_steps.emplace_back([&map, key, value = it->second] { map.insert_or_assign(key, value); });
    }

    // Keeps the value of a variable as it is now.
    template <typename T>
    void KeepValue(T& variable) {
        if (m_kept.insert(&variable).second) {
            m_steps.emplace_back([&variable, value = variable] { variable = value; });
        }
    }

    // A step that Undo runs, after the steps recorded later.
    void OnUndo(std::function<void()> step) { m_steps.push_back(std::move(step)); }

    // Begins a part: what is changed from now on is kept again at its first change in this part
    // (an earlier part's copy is older), so that UndoTo(mark) restores it. Returns the mark.
    size_t Mark() {
        m_kept.clear();
        return m_steps.size();
    }

    // Takes back what was kept since mark, newest first; the steps before it stay. A new part
    // begins (as Mark).
    void UndoTo(size_t mark) {
        while (m_steps.size() > mark) {
            std::function<void()> step = std::move(m_steps.back());
            m_steps.pop_back();
            step();
        }
        m_kept.clear();
    }

    // Takes everything back, newest first, and empties the journal.
    void Undo() {
        for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
            (*step)();
        }
        Forget();
    }

    // The changes stay: the journal is emptied.
    void Forget() {
        m_steps.clear();
        m_kept.clear();
    }

    bool Empty() const { return m_steps.empty(); }

private:
    std::vector<std::function<void()>> m_steps;
    // The values kept already: a later change of one needs no copy, since Undo restores the oldest.
    std::unordered_set<const void*> m_kept;
};

}  // namespace qserver
