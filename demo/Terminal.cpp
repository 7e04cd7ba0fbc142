/*
 * Turns announcements, queue lists and event codes into UTF-8 text for a terminal; the functions
 * return strings and leave printing to the caller. Layout counts display columns instead of bytes,
 * so padding, cutting and joining all rest on Decode and IsWide. Announcement and QueueTables
 * build blocks of lines, boards or tables, and hand them to SideBySide, which fills rows up to a
 * fixed width.
 */
#include "Terminal.h"

#include <algorithm>

#include "MirroredList.h"

namespace terminal {
namespace {

// The limit in columns for one row of blocks, indent included.
constexpr int kSideBySideWidth = 118;
constexpr const char* kReset = "\033[0m";

// The code point that starts at text[pos] and the number of its bytes (1 for a broken sequence).
char32_t Decode(const std::string& text, size_t pos, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as a single byte, so the loop below cannot
    // read past it.
    if (pos + length > text.size()) {
        length = 1;
    }
    if (length == 1) {
        return lead;
    }
    // The mask keeps the payload bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F, so E4
    // B8 AD becomes 0x4E2D.
    char32_t point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return point;
}

// East Asian ranges that terminals draw two columns wide; every other code point counts as one
// column.
bool IsWide(char32_t point) {
    return (point >= 0x1100 && point <= 0x115F) || (point >= 0x2E80 && point <= 0xA4CF) ||
           (point >= 0xAC00 && point <= 0xD7A3) || (point >= 0xF900 && point <= 0xFAFF) ||
           (point >= 0xFE30 && point <= 0xFE4F) || (point >= 0xFF00 && point <= 0xFF60) ||
           (point >= 0xFFE0 && point <= 0xFFE6) || (point >= 0x20000 && point <= 0x3FFFD);
}

// Bold plus a foreground colour from 30 to 37: index 2 gives code 32, green. A negative index
// means no colour.
std::string Escape(int index) {
    return index < 0 ? std::string() : "\033[1;" + std::to_string(30 + index) + "m";
}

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
            // The first block of a row is taken whatever its width; otherwise a block wider than
            // the limit would keep the outer loop from advancing. With indent 4 and blocks of 55
            // columns, two fit (4 + 55 + 2 + 55 = 116) and the third starts a new row.
            if (last > first && width + 2 + blockWidth > kSideBySideWidth) {
                break;
            }
            width += (last > first ? 2 : 0) + blockWidth;
            widths.push_back(blockWidth);
            ++last;
        }
        size_t height = 0;
        for (size_t i = first; i < last; ++i) {
            height = std::max(height, blocks[i].size());
        }
        for (size_t row = 0; row < height; ++row) {
            std::string line(static_cast<size_t>(indent), ' ');
            for (size_t i = first; i < last; ++i) {
                const std::string cell = row < blocks[i].size() ? blocks[i][row] : std::string();
                // Shorter blocks give empty cells padded to their full width, so the blocks to
                // their right stay aligned.
                line +=
                    (i > first ? "  " : "") + cell +
                    std::string(static_cast<size_t>(widths[i - first] - DisplayWidth(cell)), ' ');
            }
            // On a line of blanks only, npos + 1 wraps to 0 and the whole line is erased.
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
    int width = 0;
    for (size_t pos = 0; pos < utf8.size();) {
        if (utf8[pos] == '\033') {  // a colour sequence takes no column
            // A sequence without its closing m takes the rest of the text, at no width.
            const size_t end = utf8.find('m', pos);
            pos = end == std::string::npos ? utf8.size() : end + 1;
            continue;
        }
        size_t length = 1;
        width += IsWide(Decode(utf8, pos, length)) ? 2 : 1;
        pos += length;
    }
    return width;
}

// Cuts or pads to exactly width columns. A wide character that would cross the edge is replaced by
// a blank: three of them fitted to 5 columns give two and one space. The width must not be
// negative, and colour sequences would be counted as ordinary text.
std::string Fit(const std::string& utf8, int width) {
    std::string out;
    int used = 0;
    for (size_t pos = 0; pos < utf8.size();) {
        size_t length = 1;
        const int columns = IsWide(Decode(utf8, pos, length)) ? 2 : 1;
        if (used + columns > width) {
            break;
        }
        out.append(utf8, pos, length);
        used += columns;
        pos += length;
    }
    return out + std::string(static_cast<size_t>(width - used), ' ');
}

// Red is the lowest byte, then green, then blue. Each counts as on from 0x80, and the bits 1, 2
// and 4 follow the terminal's own colour order: 0x0000FFFF has red and green, so 3, yellow.
int ColorIndex(DWORD color) {
    if (color == NO_COLOR) {
        return -1;
    }
    const bool red = (color & 0xFF) >= 0x80;
    const bool green = ((color >> 8) & 0xFF) >= 0x80;
    const bool blue = ((color >> 16) & 0xFF) >= 0x80;
    return (red ? 1 : 0) | (green ? 2 : 0) | (blue ? 4 : 0);
}

std::string VoiceText(const CMediaMsg& media) {
    std::string text;
    const CPtrList& slices = media.GetCallSlices();
    // GetNext returns the current element and moves pos on, so the loop needs no step of its own.
    for (POSITION pos = slices.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CString*>(slices.GetNext(pos));
        text += (text.empty() ? "" : " | ") + Utf8(*slice);
    }
    return text;
}

std::vector<std::string> LedBoard(const CMediaMsg::ShowSlice& slice, bool color) {
    // plain holds the same text without colour sequences and serves to measure the frame.
    std::string plain;
    std::string shown;
    for (int i = 0; i < slice.text.GetStringCount(); ++i) {
        const CColorString::Piece& piece = slice.text.GetPiece(i);
        const std::string text = Utf8(piece.text);
        plain += text;
        const int index = ColorIndex(piece.color);
        shown += color && index >= 0 ? Escape(index) + text + kReset : text;
    }
    const std::string label = " LED " + Utf8(slice.ledAddress) + " ";
    // The columns between the two corners. A text of 10 and a label of 7 give max(12, 9) = 12; the
    // top line is then one dash, the label and a fill of 4, and the text gets one blank on either
    // side.
    const int inner = std::max(DisplayWidth(plain) + 2, DisplayWidth(label) + 2);
    const int fill = inner - 1 - DisplayWidth(label);
    return {
        "┌─" + label + Repeat("─", fill) + "┐",
        "│ " + shown + std::string(static_cast<size_t>(inner - 1 - DisplayWidth(plain)), ' ') + "│",
        "└" + Repeat("─", inner) + "┘"};
}

// Without voice slices or boards only the heading line remains.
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
    return out + SideBySide(boards, 4);
}

std::vector<std::string> QueueTable(const std::string& title, const CMirroredList& list,
                                    size_t maxRows) {
    const CMirroredList::Row& headings = list.Headings();
    // Each column is as wide as its widest cell or heading. The headings set the number of
    // columns: extra cells in a row are dropped, missing ones become blanks.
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
    std::vector<std::string> lines{title, line(headings)};
    const size_t rows = list.Rows().size();
    // When rows are left out, the last permitted line goes to the remainder: 10 rows with maxRows
    // 5 show 4 and "+6 more". 0 means no limit.
    const size_t shown = maxRows == 0 || rows <= maxRows ? rows : maxRows - 1;
    for (size_t row = 0; row < shown; ++row) {
        lines.push_back(line(list.Rows()[row]));
    }
    if (shown < rows) {
        lines.push_back("+" + std::to_string(rows - shown) + " more");
    }
    if (list.Rows().empty()) {
        lines.push_back("(nobody waiting)");
    }
    return lines;
}

std::string QueueTitle(CQueue& queue) {
    // The lowest bit of the state decides between closed and open.
    return Utf8(queue.GetId()) + " " + Utf8(queue.GetName()) + ": " +
           std::to_string(queue.GetMaxClients()) + " waiting, " +
           ((queue.GetState() & 0x1) != 0 ? "closed" : "open");
}

std::string QueueTables(CCaller& caller, size_t maxRows) {
    std::vector<std::vector<std::string>> tables;
    CPtrList& attached = caller.GetAttachQueuePtrs();
    for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
        auto* queue = static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos));
        // Queues whose list is not a CMirroredList, or that have none, are left out; if no table
        // remains, the placeholder is returned.
        if (auto* list = dynamic_cast<CMirroredList*>(queue->GetList())) {
            tables.push_back(QueueTable(QueueTitle(queue->GetQueue()), *list, maxRows));
        }
    }
    return tables.empty() ? "    (no queues)\n" : SideBySide(tables, 4);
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
        // A code without a name here still shows its number.
        default:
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
