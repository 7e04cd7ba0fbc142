// CMediaTextShow: one text display (an LED panel) as the host configured it.
//
// The caller uses its text lines (templates of what it shows for a call), its LED address and
// whether it is attached to a caller; the rest is the host's configuration, kept here with plain
// getters and setters.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"
#include "siblings/marquee/ColorString.h"

class CMediaTextShow {
public:
    CMediaTextShow() = default;
    virtual ~CMediaTextShow() = default;

    // Template lines, in order.
    CStringArray& GetTextArray() { return m_textArray; }
    const CStringArray& GetTextArray() const { return m_textArray; }
    const CString& GetLedAddr() const { return m_ledAddr; }
    void SetLedAddr(const CString& address) { m_ledAddr = address; }
    // The physical addresses of the callers whose calls this display shows.
    CStringArray& GetAttachOperatersArray() { return m_attachOperators; }
    const CStringArray& GetAttachOperatersArray() const { return m_attachOperators; }
    // Non-zero when phyAddr stands (exactly) in the attached operators.
    int IsAttachCaller(const CString& phyAddr) const;

    int GetWordCount() const { return m_wordCount; }
    void SetWordCount(int count) { m_wordCount = count; }
    int GetRows() const { return m_rows; }
    void SetRows(int rows) { m_rows = rows; }
    int GetShowType() const { return m_showType; }
    void SetShowType(int type) { m_showType = type; }
    int GetShowTime() const { return m_showTime; }
    void SetShowTime(int seconds) { m_showTime = seconds; }
    int GetLedType() const { return m_ledType; }
    void SetLedType(int type) { m_ledType = type; }
    BOOL IsRoll() const { return m_roll; }
    void SetRoll(BOOL roll) { m_roll = roll; }
    BOOL GetGlint() const { return m_glint; }
    void SetGlint(BOOL glint) { m_glint = glint; }
    int GetFontSize() const { return m_fontSize; }
    void SetFontSize(int size) { m_fontSize = size; }
    DWORD GetShowColor() const { return m_showColor; }
    void SetShowColor(DWORD color) { m_showColor = color; }
    const CString& GetFontName() const { return m_fontName; }
    void SetFontName(const CString& name) { m_fontName = name; }
    int GetSpeed() const { return m_speed; }
    void SetSpeed(int speed) { m_speed = speed; }
    CColorString& GetTitle() { return m_title; }
    void SetTitle(const CColorString& title) { m_title = title; }
    CStringArray& GetPublicize() { return m_publicize; }
    // A lock the host may associate with the display; never used by the library.
    void SetSectionPtr(void* section) { m_section = section; }
    void* GetSectionPtr() const { return m_section; }

private:
    CStringArray m_textArray;
    CString m_ledAddr;
    CStringArray m_attachOperators;
    int m_wordCount = 0;
    int m_rows = 1;
    int m_showType = 0;
    int m_showTime = 0;
    int m_ledType = 0;
    BOOL m_roll = FALSE;
    BOOL m_glint = FALSE;
    int m_fontSize = 0;
    DWORD m_showColor = NO_COLOR;
    CString m_fontName;
    int m_speed = 0;
    CColorString m_title;
    CStringArray m_publicize;
    void* m_section = nullptr;
};
