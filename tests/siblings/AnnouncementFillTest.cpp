// What a worker record composes for a call: the spoken slices and the desk's display slice, in
// the words and colours documented in Blackcoat.h, for code pages 936 and 65001.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "siblings/marquee/MediaMsg.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "support/CallerHarness.h"
#include "support/Records.h"

namespace {

// A record read from a UTF-8 text converted to the current code page.
template <class T>
Owned<T> Record(const char* utf8) {
    // The text is converted when this runs, so a test must have its code page in force before it
    // builds a record. A failed parse is only reported, not fatal: the caller still gets the
    // record, as far as it was filled.
    Owned<T> record(new T());
    EXPECT_EQ(record->FromString(FromUtf8(utf8)), 0u) << utf8;
    return record;
}

using Pieces = std::vector<std::pair<CString, DWORD>>;

// The pieces of each show slice; every slice must be for the LCD address "21".
std::vector<Pieces> ShowPieces(const CMediaMsg& message) {
    std::vector<Pieces> slices;
    const CPtrList& list = message.GetShowSlices();
    // GetNext hands back the element at pos and moves pos on, so the loop header has no step of
    // its own; pos turns null after the last slice. The list holds untyped pointers, hence the
    // cast.
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        const auto* slice = static_cast<const CMediaMsg::ShowSlice*>(list.GetNext(pos));
        EXPECT_EQ(slice->ledAddress, "21");
        Pieces pieces;
        for (int i = 0; i < slice->text.GetStringCount(); ++i) {
            pieces.emplace_back(slice->text.GetPiece(i).text, slice->text.GetPiece(i).color);
        }
        // Slices stay apart, so a test sees how many there were as well as what each one held.
        slices.push_back(pieces);
    }
    return slices;
}

// Expected pieces written in UTF-8, converted to the current code page.
Pieces Expected(std::initializer_list<std::pair<const char*, DWORD>> utf8Pieces) {
    // Must be called under the same code page as the fill it is compared with, since the bytes
    // differ between 936 and 65001.
    Pieces pieces;
    for (const auto& piece : utf8Pieces) {
        pieces.emplace_back(FromUtf8(piece.first), piece.second);
    }
    return pieces;
}

const DWORD kNumber = SHOW_COLOR_NUMBER;
const DWORD kName = SHOW_COLOR_NAME;
const DWORD kDesk = SHOW_COLOR_DESK;

// Each record carries two different names, so the expected texts show which one is taken: CallName
// for the desk, not Name, and ShowName for the queue, not Name.
const char kDeskRecord[] = "/Name 3号/CallName 三诊室/LcdAddr 21";
const char kPreviousQueueRecord[] = "/Id 5/Name 内科门诊/ShowName 内科";

TEST(FillSoundMsgTest, SpeaksTheDocumentedWordsInTheCurrentCodePage) {
    // The first row spells out its bytes so that the result is not checked through FromUtf8, which
    // also builds the input. Its literal is split before A012 because a hex escape takes in every
    // hex digit that follows, and the A and the digits would become part of it.
    const struct {
        int codePage;
        std::vector<CString> slices;
    } rows[] = {
        {CP_GBK,
         {"\xC7\xEB\xC4\xDA\xBF\xC6"
          "A012\xBA\xC5",
          "\xD5\xC5\xC8\xFD", "\xB5\xBD\xC8\xFD\xD5\xEF\xCA\xD2\xBE\xCD\xD5\xEF"}},
        {CP_UTF8_MB, {"请内科A012号", "张三", "到三诊室就诊"}},
    };
    for (const auto& row : rows) {
        // Comes before the records, which are converted to this code page as they are read.
        const ScopedCodePage codePage(row.codePage);
        auto worker = Record<CBlackcoat>("/Id 9/Name w");
        auto client = Record<CQClient>("/Id A012/Name 张三");
        auto desk = Record<COperateWnd>(kDeskRecord);
        auto previous = Record<CQueue>(kPreviousQueueRecord);
        CMediaMsg message;
        // The result is the number of slices appended: the queue with the id, the name, and the
        // desk.
        EXPECT_EQ(worker->FillSoundMsg(client.get(), desk.get(), previous.get(), message, TRUE), 3);
        EXPECT_EQ(CallSlices(message), row.slices) << row.codePage;
        EXPECT_TRUE(message.GetShowSlices().IsEmpty());
    }
}

TEST(FillSoundMsgTest, LeavesOutWhatIsMissingAndHonoursTheLetterFlag) {
    const ScopedCodePage gbk(CP_GBK);
    auto worker = Record<CBlackcoat>("/Id 9/Name w");
    auto desk = Record<COperateWnd>(kDeskRecord);
    auto previous = Record<CQueue>(kPreviousQueueRecord);
    // Without the letter flag A012 is spoken as 012, but VIP stays whole, as it has no digits to
    // leave. A client without a name gets no name slice, so "/Id 12" gives two slices rather than
    // three. A missing desk shortens the last slice and does not remove it.
    const struct {
        const char* client;
        int withLetter;
        bool withPrevious;
        bool withDesk;
        std::vector<const char*> slices;
    } cases[] = {
        {"/Id A012/Name 张三", FALSE, true, true, {"请内科012号", "张三", "到三诊室就诊"}},
        {"/Id A012/Name 张三", TRUE, false, true, {"请A012号", "张三", "到三诊室就诊"}},
        {"/Id A012/Name 张三", TRUE, true, false, {"请内科A012号", "张三", "就诊"}},
        {"/Id 12", TRUE, false, true, {"请12号", "到三诊室就诊"}},
        {"/Id VIP", FALSE, false, false, {"请VIP号", "就诊"}},
    };
    for (const auto& c : cases) {
        auto client = Record<CQClient>(c.client);
        CMediaMsg message;
        const int appended =
            worker->FillSoundMsg(client.get(), c.withDesk ? desk.get() : nullptr,
                                 c.withPrevious ? previous.get() : nullptr, message, c.withLetter);
        std::vector<CString> expected;
        for (const char* slice : c.slices) {
            expected.push_back(FromUtf8(slice));
        }
        EXPECT_EQ(CallSlices(message), expected) << c.client;
        EXPECT_EQ(appended, static_cast<int>(expected.size()));
    }

    // One message takes all four calls, and slices pile up in it. The null client and the empty id
    // return 0, so the check at the end finds just the 2 + 2 slices of the B7 calls, which also
    // shows that the id form speaks no name.
    CMediaMsg message;
    EXPECT_EQ(worker->FillSoundMsg(nullptr, desk.get(), previous.get(), message, TRUE), 0);
    EXPECT_EQ(worker->FillSoundMsg("B7", desk.get(), nullptr, message), 2);
    EXPECT_EQ(worker->FillSoundMsg("B7", nullptr, previous.get(), message), 2);
    EXPECT_EQ(worker->FillSoundMsg("", desk.get(), nullptr, message), 0);
    EXPECT_EQ(CallSlices(message),
              (std::vector<CString>{FromUtf8("请B7号"), FromUtf8("到三诊室就诊"),
                                    FromUtf8("请内科B7号"), FromUtf8("就诊")}));
}

TEST(FillShowMsgTest, ShowsThePaddedIdTheCutNameAndTheDesk) {
    // The id is padded with zeros up to idLength but never cut: 7 at 3 gives 007, 12345 at 3
    // stays. A7 gives 0A7, its letter kept although the flag is FALSE. nameLength counts bytes and
    // keeps whole characters: the two-character name takes 4 bytes in 936, so 3 leaves one
    // character and 1 drops the piece with its space. In 65001 it takes 6, so 5 leaves one. 0 and
    // -1 do not cut.
    const struct {
        int codePage;
        const char* client;
        int idLength;
        int nameLength;
        bool withDesk;
        int withLetter;
        std::initializer_list<std::pair<const char*, DWORD>> pieces;
    } cases[] = {
        {CP_GBK,
         "/Id 7/Name 张三",
         3,
         0,
         true,
         TRUE,
         {{"007", kNumber}, {" 张三", kName}, {" 三诊室", kDesk}}},
        {CP_GBK,
         "/Id 7/Name 张三",
         0,
         4,
         true,
         TRUE,
         {{"7", kNumber}, {" 张三", kName}, {" 三诊室", kDesk}}},
        {CP_GBK,
         "/Id 7/Name 张三",
         1,
         3,
         true,
         TRUE,
         {{"7", kNumber}, {" 张", kName}, {" 三诊室", kDesk}}},
        {CP_GBK, "/Id 7/Name 张三", 0, 1, true, TRUE, {{"7", kNumber}, {" 三诊室", kDesk}}},
        {CP_GBK, "/Id 12345/Name 张三", 3, -1, false, TRUE, {{"12345", kNumber}, {" 张三", kName}}},
        {CP_GBK, "/Id A7", 3, 0, true, FALSE, {{"0A7", kNumber}, {" 三诊室", kDesk}}},
        {CP_UTF8_MB,
         "/Id 7/Name 张三",
         2,
         5,
         true,
         TRUE,
         {{"07", kNumber}, {" 张", kName}, {" 三诊室", kDesk}}},
    };
    for (const auto& c : cases) {
        const ScopedCodePage codePage(c.codePage);
        auto worker = Record<CBlackcoat>("/Id 9/Name w");
        auto client = Record<CQClient>(c.client);
        auto desk = Record<COperateWnd>(kDeskRecord);
        auto previous = Record<CQueue>(kPreviousQueueRecord);
        CMediaMsg message;
        EXPECT_EQ(
            worker->FillShowMsg(client.get(), c.withDesk ? desk.get() : nullptr, c.idLength,
                                c.nameLength, previous.get(), message, "21", nullptr, c.withLetter),
            1);
        // The previous queue is passed in every case, yet no expected piece holds it: only the
        // spoken form names it.
        EXPECT_EQ(ShowPieces(message), std::vector<Pieces>{Expected(c.pieces)})
            << c.client << " " << c.idLength << " " << c.nameLength;
        EXPECT_TRUE(message.GetCallSlices().IsEmpty());
    }
}

TEST(FillShowMsgTest, AnIdleDeskShowsItsQueueAndTheWaitingCount) {
    const ScopedCodePage gbk(CP_GBK);
    auto worker = Record<CBlackcoat>("/Id 9/Name w");
    auto desk = Record<COperateWnd>(kDeskRecord);
    // The waiting count comes from the client records nested in the queue, two here. The second
    // queue has neither clients nor a ShowName, so it shows its Name and a count of 0.
    auto parent = Record<CQueue>("/Id 4/Name 外科门诊/ShowName 外科`qClient`/Id 1`qClient`/Id 2");
    auto empty = Record<CQueue>("/Id 6/Name 眼科");

    CMediaMsg message;
    // With no client the parent queue fills the slice; the desk passed here leaves no piece in it.
    EXPECT_EQ(
        worker->FillShowMsg(nullptr, desk.get(), 3, 8, nullptr, message, "21", parent.get(), TRUE),
        1);
    EXPECT_EQ(
        worker->FillShowMsg(nullptr, nullptr, 3, 8, nullptr, message, "21", empty.get(), TRUE), 1);
    EXPECT_EQ(ShowPieces(message),
              (std::vector<Pieces>{{{"\xCD\xE2\xBF\xC6", kName},
                                    {" \xB5\xC8\xBA\xF2"
                                     "2\xC8\xCB",
                                     kNumber}},
                                   Expected({{"眼科", kName}, {" 等候0人", kNumber}})}));

    // With neither a client nor a parent queue there is nothing to show, and the desk alone does
    // not make a slice.
    CMediaMsg nothing;
    EXPECT_EQ(worker->FillShowMsg(nullptr, desk.get(), 3, 8, nullptr, nothing, "21", nullptr, TRUE),
              0);
    EXPECT_TRUE(nothing.GetShowSlices().IsEmpty());
}

TEST(FillShowMsgTest, TheByIdFormShowsTheIdAndTheDesk) {
    const ScopedCodePage gbk(CP_GBK);
    auto worker = Record<CBlackcoat>("/Id 9/Name w");
    auto desk = Record<COperateWnd>(kDeskRecord);
    CMediaMsg message;
    // The id form pads as the record form does, but has no name to show, so the name length of 8
    // changes nothing. An empty id adds no slice even with a desk given.
    EXPECT_EQ(worker->FillShowMsg("7", desk.get(), 3, 8, nullptr, message, "21"), 1);
    EXPECT_EQ(worker->FillShowMsg("B7", nullptr, 0, 8, nullptr, message, "21"), 1);
    EXPECT_EQ(worker->FillShowMsg("", desk.get(), 3, 8, nullptr, message, "21"), 0);
    EXPECT_EQ(ShowPieces(message),
              (std::vector<Pieces>{Expected({{"007", kNumber}, {" 三诊室", kDesk}}),
                                   Expected({{"B7", kNumber}})}));
}

}  // namespace
