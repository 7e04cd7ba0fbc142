// board::EscPosTicket: a kiosk's ticket as the bytes of an ESC/POS thermal printer (the command
// set of the receipt printers sold for kiosks: Epson's TM series and the Chinese ones that copy
// it). A pure function of the ticket: no I/O, the same bytes for the same ticket, so that what a
// printer is sent can be read back and checked.
//
// The ticket, centred: the clinic's name (bold), the ticket number at three times the width and
// height (GS !), the lines the board composed in the site's language (the queue, the room, the
// people ahead, the time), the QR code of the ticket's status page with the line that says so,
// then the paper fed and cut (GS V, a partial cut: the ticket hangs until the patient takes it).
//
// The QR code is drawn by the printer (GS ( k, model 2, error correction M, 6 dots a module),
// from the URL itself: a few dozen bytes instead of a raster image of some kilobytes, printed at
// the printer's own resolution on any paper width, and read back in a test as the URL it holds.
// Printers without GS ( k (a few models from before 2010) print no code; the number and the
// kiosk's screen still carry the ticket.
//
// Text is sent in the printer's code page: 936, Chinese mode (FS &) with GB18030 bytes (the same
// bytes as GBK for every character GBK has; the Chinese printers' code page), or 437, the
// printers' default single-byte page (FS . leaves Chinese mode, ESC t 0 chooses it). A character
// the code page lacks is printed as '?'. Control characters in the texts (a queue name is the
// server's, not ours) are printed as spaces, so that no text can carry a command of its own.
#pragma once

#include <string>
#include <vector>

namespace board {

struct PrintedTicket {
    int codePage = 936;  // 936 or 437 (PrinterSettings)
    std::string clinic;  // UTF-8, as every text here
    std::string ticket;
    std::vector<std::string> lines;  // under the number, one a line
    std::string url;                 // the ticket's status page: the QR code's payload
    std::string scan;                // the line under the code
};

std::string EscPosTicket(const PrintedTicket& ticket);

}  // namespace board
