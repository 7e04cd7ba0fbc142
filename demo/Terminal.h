// The terminal rendering of what a desk shows: announcements with their LED boards, queue
// tables, and the names of the library's notifications. Texts of the library are in the current
// code page; everything here is UTF-8, for the terminal.
#pragma once

#include <string>
#include <vector>

#include "i18n/Language.h"
#include "varnet.h"

class CMirroredList;

namespace terminal {

// A text of the current code page, as UTF-8.
std::string Utf8(const CString& text);
// Columns a UTF-8 text takes on a terminal (i18n::DisplayWidth: East Asian wide characters take
// two); the colour sequences of the boards take none.
int DisplayWidth(const std::string& utf8);
// The text padded with spaces (or cut, never inside a character) to width columns.
std::string Fit(const std::string& utf8, int width);

// The terminal colour (0-7: black, red, green, yellow, blue, magenta, cyan, white) nearest to a
// display colour 0x00BBGGRR; -1 for NO_COLOR.
int ColorIndex(DWORD color);

// The spoken texts of a message in speaking order, " | " between them; empty when none.
std::string VoiceText(const CMediaMsg& media);
// The board of one show slice: a box around its coloured pieces, labelled with its LED address.
std::vector<std::string> LedBoard(const CMediaMsg::ShowSlice& slice, bool color);
// The announcement: a heading line, the voice line and the boards side by side.
std::string Announcement(const std::string& heading, const CMediaMsg& media, bool color);

// One queue's table as its mirrored list control shows it, under a title line, its columns
// measured in display columns; the library's headings and the table's own words in language.
// With maxRows (0: no limit) a longer table shows its first maxRows - 1 rows and a last line
// "+N more".
std::vector<std::string> QueueTable(const std::string& title, const CMirroredList& list,
                                    size_t maxRows = 0,
                                    i18n::Language language = i18n::Language::En);
// The tables of all attached queues of a caller side by side, or "(no queues)".
std::string QueueTables(CCaller& caller, size_t maxRows = 0,
                        i18n::Language language = i18n::Language::En);
// The title of a queue: id, name, its waiting count and whether it is open or closed.
std::string QueueTitle(CQueue& queue, i18n::Language language = i18n::Language::En);

// A readable name of a NotifyCallerEvent code and of a talk code.
std::string CallerEventName(WPARAM code);
std::string TalkName(WPARAM code);

}  // namespace terminal
