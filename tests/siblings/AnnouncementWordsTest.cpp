// The clinic's words carried by the worker record: templates filled in, the space rule, words
// kept through the record's text, and the built-in words where the record carries none.
#include <gtest/gtest.h>

#include <vector>

#include "siblings/marquee/MediaMsg.h"
#include "siblings/tessera/AnnouncementWords.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "support/CallerHarness.h"
#include "support/Records.h"

namespace {

// EXPECT_EQ is used rather than ASSERT_EQ because a fatal gtest assertion needs a function
// returning void. A text that does not parse is reported with its source, and the record is still
// returned to the caller.
template <class T>
Owned<T> Record(const char* utf8) {
    Owned<T> record(new T());
    EXPECT_EQ(record->FromString(FromUtf8(utf8)), 0u) << utf8;
    return record;
}

// A word runs on through its spaces up to the next "/", so a template can be a whole phrase. The
// record carries no word for the suspended state, and the first record test relies on that to
// reach a built-in word.
const char kEnglishWorker[] =
    "/Id 9/Name w/VoiceCall Number %Queue% %Id%/VoiceDesk please go to %Desk%"
    "/VoiceNoDesk please come in/LedWaiting %Count% waiting/StateNormal normal";

TEST(AnnouncementWordsTest, PlaceholdersAreFilledAndAnEmptyOneTakesOneSpaceAlong) {
    // Names and values pair by index: "%Queue%" takes values[0] and "%Id%" takes values[1], so
    // both arrays keep the same order and the count passed below is 2.
    static const char* const names[] = {"%Queue%", "%Id%"};
    // Dropping only the empty "%Queue%" from "Number %Queue% %Id%" would leave two spaces before
    // 12, so one goes with it. At the end of a text the space before it goes instead. A lone
    // percent sign, as in "100% sure", is no placeholder and stays.
    const struct {
        const char* text;
        CString queue;
        const char* expected;
    } cases[] = {
        {"Number %Queue% %Id%", "Internal", "Number Internal 12"},
        {"Number %Queue% %Id%", "", "Number 12"},
        {"Number %Id% %Queue%", "", "Number 12"},
        {"%Queue%%Id%", "", "12"},
        {"100% sure %Id%", "", "100% sure 12"},
    };
    for (const auto& c : cases) {
        const CString values[] = {c.queue, "12"};
        EXPECT_EQ(CAnnouncementWords::Expand(c.text, names, values, 2), c.expected) << c.text;
    }
}

TEST(AnnouncementWordsTest, AWorkerRecordWithWordsSpeaksAndShowsThem) {
    // The code page has to be in force before the records are read, and it also makes the plain
    // UTF-8 literal at the end of this test comparable with the built-in word.
    const ScopedCodePage utf8(CP_UTF8_MB);
    auto worker = Record<CBlackcoat>(kEnglishWorker);
    auto client = Record<CQClient>("/Id A012/Name Zhang San");
    auto desk = Record<COperateWnd>("/Name Room 3/CallName Consulting room three/LcdAddr 21");
    auto previous = Record<CQueue>("/Id 5/Name Internal medicine/ShowName Internal");
    CMediaMsg message;
    // The result equals the number of slices added: number, name and place. No previous queue is
    // given, so "%Queue%" vanishes with one space and "Number 012" remains.
    EXPECT_EQ(worker->FillSoundMsg(client.get(), desk.get(), nullptr, message, FALSE), 3);
    EXPECT_EQ(CallSlices(message), (std::vector<CString>{"Number 012", "Zhang San",
                                                         "please go to Consulting room three"}));
    CMediaMsg transferred;
    // Without a desk the place slice comes from the word for no desk. The previous queue fills
    // "%Queue%" with its ShowName, "Internal", not its longer Name.
    worker->FillSoundMsg(client.get(), nullptr, previous.get(), transferred, TRUE);
    EXPECT_EQ(CallSlices(transferred),
              (std::vector<CString>{"Number Internal A012", "Zhang San", "please come in"}));

    auto queue = Record<CQueue>("/Id 01/Name Internal medicine/ShowName Internal");
    CMediaMsg idle;
    ASSERT_EQ(
        worker->FillShowMsg(nullptr, desk.get(), 0, 0, nullptr, idle, "21", queue.get(), FALSE), 1);
    // The expected count is read from the queue itself, so the test does not depend on how many
    // clients it holds.
    EXPECT_EQ(ShowSlices(idle),
              (std::vector<std::pair<CString, CString>>{
                  {"21", "Internal " + FormatString("%u", queue->GetCount(1)) + " waiting"}}));

    // The words go along when the record is written again (the server rewrites it).
    auto again = Record<CBlackcoat>(worker->ToString().GetString());
    // The template comes back with "%Desk%" unfilled. Had the filled text been written, the
    // rewritten record would name one desk for good.
    EXPECT_EQ(again->GetWords().Get(CAnnouncementWords::kVoiceDesk), "please go to %Desk%");
    EXPECT_EQ(again->GetWords().Get(CAnnouncementWords::kStateNormal), "normal");
    // A word the record did not carry is the built-in one.
    EXPECT_EQ(again->GetWords().Get(CAnnouncementWords::kStateSuspended), "挂起");
}

TEST(AnnouncementWordsTest, ARecordWithoutWordsKeepsTheBuiltInOnesInTheCurrentCodePage) {
    const ScopedCodePage gbk(CP_GBK);
    auto worker = Record<CBlackcoat>("/Id 9/Name w");
    // Find gives -1 when nothing matches: built-in words are not written into a record that came
    // without them.
    EXPECT_EQ(worker->ToString().Find("/Voice"), -1);
    auto client = Record<CQClient>("/Id 12");
    CMediaMsg message;
    worker->FillSoundMsg(client.get(), nullptr, nullptr, message, TRUE);
    // The client has no name, so only two slices are expected. They pass through FromUtf8 because
    // the literals' own UTF-8 bytes would not match GBK text.
    EXPECT_EQ(CallSlices(message), (std::vector<CString>{FromUtf8("请12号"), FromUtf8("就诊")}));
}

}  // namespace
