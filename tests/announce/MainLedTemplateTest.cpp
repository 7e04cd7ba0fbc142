// The text of a main LED display, written from its template lines for a call.
#include <gtest/gtest.h>

#include "support/CallerHarness.h"

namespace {

// Feeds template lines to a main LED display, delivers a client transfer through the caller
// harness and compares the text and colour pieces composed for that display. Each table row builds
// its own display, harness and caller, so no state passes between rows. SlicesFor picks the
// display's slices out of the media message and turns them into Piece values, which compare by
// text and colour and print readably when a check fails.
struct Piece {
    CString text;
    DWORD color;
    friend bool operator==(const Piece& a, const Piece& b) {
        return a.text == b.text && a.color == b.color;
    }
    friend std::ostream& operator<<(std::ostream& os, const Piece& p) {
        return os << '"' << p.text.GetString() << "\"/" << p.color;
    }
};
using Pieces = std::vector<Piece>;

// The pieces of every show slice for ledAddr, one vector per slice.
std::vector<Pieces> SlicesFor(const CMediaMsg& message, const CString& ledAddr) {
    std::vector<Pieces> slices;
    const CPtrList& list = message.GetShowSlices();
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CMediaMsg::ShowSlice*>(list.GetNext(pos));
        if (slice->ledAddress != ledAddr) {
            continue;
        }
        Pieces pieces;
        for (int i = 0; i < slice->text.GetStringCount(); ++i) {
            pieces.push_back({slice->text.GetPiece(i).text, slice->text.GetPiece(i).color});
        }
        // A slice without pieces is kept as an empty vector, so a display that got an empty text
        // differs from one that got no slice.
        slices.push_back(pieces);
    }
    return slices;
}

TEST(MainLedTemplate, EachLineYieldsAPlaceholderValueOrItsLiteralText) {
    struct Case {
        std::vector<CString> lines;
        const char* client;  // the client record
        int idLength;
        int nameLength;
        Pieces expected;
    };
    // Ids are zero-padded on the left and never cut: 7 at length 3 gives 007, while 12345 stays
    // whole. Names grow by whole "#(20)" marks: Wang has 4 characters, so one mark (9) covers
    // length 8 and two (14) cover 10. A colour counts only with text before a single marker and a
    // number after it; otherwise the line stays literal.
    const Case cases[] = {
        {{"%ClientId%"}, "/Id 7", 3, 0, {{"007", NO_COLOR}}},
        {{"%ClientId%"}, "/Id 7", 0, 0, {{"7", NO_COLOR}}},
        {{"%ClientId%"}, "/Id 7", 1, 0, {{"7", NO_COLOR}}},
        {{"%ClientId%"}, "/Id 12345", 3, 0, {{"12345", NO_COLOR}}},
        {{"%ClientName%"}, "/Id 7/Name Wang", 0, 8, {{"Wang#(20)", NO_COLOR}}},
        {{"%ClientName%"}, "/Id 7/Name Wang", 0, 10, {{"Wang#(20)#(20)", NO_COLOR}}},
        {{"%ClientName%"}, "/Id 7/Name Wang", 0, 4, {{"Wang", NO_COLOR}}},
        {{"%ParentQueue%"}, "/Id 7/LastQueueId 3", 0, 0, {{"Surg", NO_COLOR}}},
        {{"%ParentQueue%"}, "/Id 7/LastQueueId 9", 0, 0, {}},
        {{"%AimWnd%`color`255"}, "/Id 7", 0, 0, {{"Room 1", 255}}},
        {{"%ClientName%`color` 12px"}, "/Id 7/Name Wang", 0, 0, {{"Wang", 12}}},
        {{"Please`color`"}, "/Id 7", 0, 0, {{"Please`color`", NO_COLOR}}},
        {{"`color`255"}, "/Id 7", 0, 0, {{"`color`255", NO_COLOR}}},
        {{"a`color`1`color`2"}, "/Id 7", 0, 0, {{"a`color`1`color`2", NO_COLOR}}},
        {{" %ClientId% "}, "/Id 7", 3, 0, {{" %ClientId% ", NO_COLOR}}},
        {{"%clientid%"}, "/Id 7", 3, 0, {{"%clientid%", NO_COLOR}}},
        {{"%ClientId%`color`1", "to", "%AimWnd%`color`16711680"},
         "/Id 7",
         2,
         0,
         {{"07", 1}, {"to", NO_COLOR}, {"Room 1", 16711680}}},
        {{}, "/Id 7", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.lines.empty() ? "(no lines)" : c.lines[0].GetString()) << " " << c.client
                     << " " << c.idLength << "/" << c.nameLength);
        // Declared before the harness and so destroyed after it, because the caller's LED list
        // holds a pointer to this local object.
        CMediaTextShow display;
        display.SetLedAddr("41");
        display.GetAttachOperatersArray().Add("0101");
        for (const CString& line : c.lines) {
            display.GetTextArray().Add(line);
        }
        ScopedSleeper sleeper;
        CallerHarness h;
        RecordingWindow* window = nullptr;
        CCaller* caller = h.AddCaller("0101", &window);
        caller->GetMainLeds().AddTail(&display);
        caller->SetClientIdLength(c.idLength);
        caller->SetClientNameLength(c.nameLength);
        h.LogIn("0101", "/Name Room 1/LcdAddr 31/QueueIds 3", "/Id 1001/Name Dr Li");
        h.Deliver("0101", "/Data Queues/`QueueData`/Id 3/Name Surgery/ShowName Surg");
        // Composes the message, so the lengths, log-in and queue names must be in place by now.
        // The new queue id 1001 is the worker's own id.
        h.Deliver("0101", CString("/Data TransferItem/NewQueueId 1001`QClientData`") + c.client);
        // The window is not cleared after log-in, so this also shows that the earlier steps sent
        // no media. A failure ends the whole test, skipping the remaining rows.
        ASSERT_EQ(window->Media().size(), 1u);
        EXPECT_EQ(SlicesFor(*window->Media()[0], "41"), std::vector<Pieces>{c.expected});
    }
}

}  // namespace
