/*
 * Builds UTF-8 strings for a terminal and leaves the printing to the caller. Announcements and
 * queue tables take the same path: each board or table becomes a block of lines, and SideBySide
 * joins the blocks into rows. Padding is counted in display columns, not bytes, so that wide
 * characters and colour sequences don't shift the borders. The functions keep no state between
 * calls; the language comes in as a parameter where texts are translated.
 */
#include "Terminal.h"

#include <algorithm>

#include "MirroredList.h"
#include "i18n/Catalog.h"
#include "i18n/DisplayWidth.h"

namespace terminal {
namespace {

// The limit in columns includes the indent. A single block wider than this still gets a row of its
// own.
constexpr int kSideBySideWidth = 118;
constexpr const char* kReset = "\033[0m";

using i18n::Translate;

// The library's column headings of a queue's list control ("Index", "ID", "name", "state") in
// language; another heading as it is.
std::string Heading(const std::string& heading, i18n::Language language) {
    // These three headings are looked up in the catalog; "ID" falls through and stays as it is.
    if (heading == "Index") {
        return Translate(language, "Index");
    }
    if (heading == "name") {
        return Translate(language, "name");
    }
    if (heading == "state") {
        return Translate(language, "state");
    }
    return heading;
}

// Bold plus a foreground colour: index 3 gives ESC[1;33m. A negative index gives no sequence at
// all.
std::string Escape(int index) {
    return index < 0 ? std::string() : "\033[1;" + std::to_string(30 + index) + "m";
}

// The piece is a string because a box-drawing character takes several bytes in UTF-8. A count of
// zero or less gives an empty text.
std::string Repeat(const char* piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Blocks of lines joined side by side, two spaces apart, in rows no wider than the limit.
std::string SideBySide(const std::vector<std::vector<std::string>>& blocks, int indent) {
    std::string out;
    size_t first = 0;
    while (first < blocks.size()) {
        size_t last = first;
        int width = indent;
        std::vector<int> widths;
        while (last < blocks.size()) {
            int blockWidth = 0;
            for (const std::string& line : blocks[last]) {
                blockWidth = std::max(blockWidth, DisplayWidth(line));
            }
            // The first block of a row is accepted whatever its width, otherwise the outer loop
            // would never advance. With indent 4 and blocks of 50 columns, the row grows to 54 and
            // then 106; a third block would need 158, so it opens the next row.
            if (last > first && width + 2 + blockWidth > kSideBySideWidth) {
                break;
            }
            width += (last > first ? 2 : 0) + blockWidth;
            widths.push_back(blockWidth);
            ++last;
        }
        // The tallest block sets the height of the row. Shorter blocks are filled up with blank
        // cells, so that the blocks to their right stay aligned.
        size_t height = 0;
        for (size_t i = first; i < last; ++i) {
            height = std::max(height, blocks[i].size());
        }
        for (size_t row = 0; row < height; ++row) {
            std::string line(static_cast<size_t>(indent), ' ');
            for (size_t i = first; i < last; ++i) {
                const std::string cell = row < blocks[i].size() ? blocks[i][row] : std::string();
                line +=
                    (i > first ? "  " : "") + cell +
                    std::string(static_cast<size_t>(widths[i - first] - DisplayWidth(cell)), ' ');
            }
            // Cuts trailing padding. On a line of spaces only, the search returns npos, and npos +
            // 1 wraps to 0, so the whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            out += line + "\n";
        }
        first = last;
    }
    return out;
}

}  // namespace

std::string Utf8(const CString& text) {
    return ToUtf8(text).GetString();
}

int DisplayWidth(const std::string& utf8) {
    std::string shown;
    for (size_t pos = 0; pos < utf8.size();) {
        if (utf8[pos] == '\033') {  // a colour sequence takes no column
            const size_t end = utf8.find('m', pos);
            // A sequence without its closing 'm' swallows the rest of the text, which then counts
            // as no columns.
            pos = end == std::string::npos ? utf8.size() : end + 1;
            continue;
        }
        shown += utf8[pos++];
    }
    return static_cast<int>(i18n::DisplayWidth(shown));
}

std::string Fit(const std::string& utf8, int width) {
    // A negative width is raised to 0 first, because the cast to size_t would turn it into a huge
    // one.
    return i18n::FitToWidth(utf8, static_cast<size_t>(std::max(width, 0)));
}

int ColorIndex(DWORD color) {
    if (color == NO_COLOR) {
        return -1;
    }
    // Each channel counts as on from 0x80 upwards, and red is the lowest byte. 0x0000FFFF has red
    // and green on, so 1 + 2 gives 3, yellow.
    const bool red = (color & 0xFF) >= 0x80;
    const bool green = ((color >> 8) & 0xFF) >= 0x80;
    const bool blue = ((color >> 16) & 0xFF) >= 0x80;
    return (red ? 1 : 0) | (green ? 2 : 0) | (blue ? 4 : 0);
}

std::string VoiceText(const CMediaMsg& media) {
    std::string text;
    const CPtrList& slices = media.GetCallSlices();
    // GetNext returns the element at pos and moves pos on; pos becomes null after the last one.
    for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CString*>(slices.GetNext(pos));
        text += (text.empty() ? "" : " | ") + Utf8(*slice);
    }
    return text;
}

std::vector<std::string> LedBoard(const CMediaMsg::ShowSlice& slice, bool color) {
    // The same text is built twice: plain for measuring, shown with the colour sequences for
    // output.
    std::string plain;
    std::string shown;
    for (int i = 0; i < slice.text.GetStringCount(); ++i) {
        const CColorString::Piece& piece = slice.text.GetPiece(i);
        const std::string text = Utf8(piece.text);
        plain += text;
        const int index = ColorIndex(piece.color);
        // Each coloured piece ends with a reset, so its colour can't run into the next piece or
        // the border.
        shown += color && index >= 0 ? Escape(index) + text + kReset : text;
    }
    const std::string label = " LED " + Utf8(slice.ledAddress) + " ";
    // Columns between the corners, enough for the text with a space on both sides and for the
    // label with a dash on both sides. A label of 7 columns and a text of 10 give inner 12 and
    // fill 4: the top has 1 + 7 + 4 and the middle 1 + 10 + 1, both 12.
    const int inner = std::max(DisplayWidth(plain) + 2, DisplayWidth(label) + 2);
    const int fill = inner - 1 - DisplayWidth(label);
    return {
        "┌─" + label + Repeat("─", fill) + "┐",
        "│ " + shown + std::string(static_cast<size_t>(inner - 1 - DisplayWidth(plain)), ' ') + "│",
        "└" + Repeat("─", inner) + "┘"};
}

std::string Announcement(const std::string& heading, const CMediaMsg& media, bool color) {
    std::string out = heading + "\n";
    const std::string voice = VoiceText(media);
    if (!voice.empty()) {
        out += "    voice: " + voice + "\n";
    }
    std::vector<std::vector<std::string>> boards;
    const CPtrList& slices = media.GetShowSlices();
    for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
        boards.push_back(
            LedBoard(*static_cast<const CMediaMsg::ShowSlice*>(slices.GetNext(pos)), color));
    }
    // Without show slices SideBySide returns an empty text, so just the heading and any voice line
    // remain.
    return out + SideBySide(boards, 4);
}

std::vector<std::string> QueueTable(const std::string& title, const CMirroredList& list,
                                    size_t maxRows, i18n::Language language) {
    CMirroredList::Row headings = list.Headings();
    for (std::string& heading : headings) {
        heading = Heading(heading, language);
    }
    // The headings decide how many columns there are. A row with fewer cells gets blanks, and
    // cells beyond the last heading are not shown. All rows are measured, including those that
    // maxRows hides later.
    std::vector<int> widths(headings.size());
    for (size_t column = 0; column < headings.size(); ++column) {
        widths[column] = DisplayWidth(headings[column]);
        for (const CMirroredList::Row& row : list.Rows()) {
            if (column < row.size()) {
                widths[column] = std::max(widths[column], DisplayWidth(row[column]));
            }
        }
    }
    auto line = [&widths](const CMirroredList::Row& cells) {
        std::string text;
        for (size_t column = 0; column < widths.size(); ++column) {
            text += (column > 0 ? " " : "") +
                    Fit(column < cells.size() ? cells[column] : std::string(), widths[column]);
        }
        return text;
    };
    // The title takes no part in the column widths; SideBySide measures it when it sets the width
    // of the whole block.
    std::vector<std::string> lines{title, line(headings)};
    const size_t rows = list.Rows().size();
    // One line is given up for the "more" line. With 12 rows and maxRows 10, 9 rows are shown and
    // the last line says "+3 more"; with exactly 10 rows all of them fit.
    const size_t shown = maxRows == 0 || rows <= maxRows ? rows : maxRows - 1;
    for (size_t row = 0; row < shown; ++row) {
        lines.push_back(line(list.Rows()[row]));
    }
    if (shown < rows) {
        lines.push_back(
            Translate(language, "+{count} more", {{"count", std::to_string(rows - shown)}}));
    }
    if (list.Rows().empty()) {
        lines.push_back(Translate(language, "(nobody waiting)"));
    }
    return lines;
}

std::string QueueTitle(CQueue& queue, i18n::Language language) {
    const std::initializer_list<std::pair<const char*, std::string>> values = {
        {"id", Utf8(queue.GetId())},
        {"name", Utf8(queue.GetName())},
        {"count", std::to_string(queue.GetMaxClients())}};
    // Bit 0 of the state marks a closed queue. Each case has a whole sentence of its own in the
    // catalog, so a translation can order the words freely.
    return (queue.GetState() & 0x1) != 0
               ? Translate(language, "{id} {name}: {count} waiting, closed", values)
               : Translate(language, "{id} {name}: {count} waiting, open", values);
}

std::string QueueTables(CCaller& caller, size_t maxRows, i18n::Language language) {
    std::vector<std::vector<std::string>> tables;
    CPtrList& attached = caller.GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        // A queue whose list is null or of another class fails the cast and is left out. If that
        // applies to all of them, the result is "(no queues)" although queues are attached.
        if (auto* list = dynamic_cast<CMirroredList*>(queue->GetList())) {
            tables.push_back(
                QueueTable(QueueTitle(queue->GetQueue(), language), *list, maxRows, language));
        }
    }
    // This line doesn't pass through SideBySide, so it brings its own indent of 4 and its newline.
    return tables.empty() ? "    " + Translate(language, "(no queues)") + "\n"
                          : SideBySide(tables, 4);
}

std::string CallerEventName(WPARAM code) {
    switch (code) {
        case CALLER_EVENT_LOGIN:
            return "logged in";
        case CALLER_EVENT_ERROR:
            return "error";
        case CALLER_EVENT_TRANSFER:
            return "client transferred";
        case CALLER_EVENT_CLIENT_DONE:
            return "clients done";
        case CALLER_EVENT_WAITING:
            return "waiting count";
        case CALLER_EVENT_BEEP:
            return "beep";
        case CALLER_EVENT_QUEUES:
            return "queue list";
        case CALLER_EVENT_RELEASED:
            return "released";
        case CALLER_EVENT_COUNTS:
            return "queue counts";
        case CALLER_EVENT_PRE_NOTICE:
            return "queue notice";
        case CALLER_EVENT_CLIENT_ADDED:
            return "client added";
        case CALLER_EVENT_PAUSE_STATE:
            return "pause state";
        case CALLER_EVENT_NO_CLIENT:
            return "nobody waiting";
        case CALLER_EVENT_PHY_CALLER:
            return "hardware caller message";
        default:
            // An unlisted code keeps its number in the text, so it can still be identified.
            return "event " + std::to_string(code);
    }
}

std::string TalkName(WPARAM code) {
    switch (code) {
        case TALK_TALK:
            return "talk";
        case TALK_CALLER_ADD:
            return "caller added";
        case TALK_CALLER_REMOVE:
            return "caller removed";
        case TALK_STAKEOUT_ADD:
            return "stakeout added";
        case TALK_STAKEOUT_REMOVE:
            return "stakeout removed";
        default:
            return "talk " + std::to_string(code);
    }
}

}  // namespace terminal
