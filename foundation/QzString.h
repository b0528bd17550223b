#pragma once

// Small owning strings that convert between UTF-16 and a narrow code page
// (code page numbers as in foundation/CodePage.h: 0 the ANSI code page,
// 65002 7-bit ASCII). A failed conversion leaves an object without text: GetText
// gives "" and GetLength 0; nothing is thrown for it. Copies duplicate the
// text, they never share it.

#include <memory>
#include <string>

namespace QzOSAL
{
class QzAString;

class QzBaseString
{
public:
    virtual ~QzBaseString() = default;
    virtual int GetLength() const = 0;
    bool IsEmpty() const { return GetLength() < 1; }
};

class QzWString : public QzBaseString
{
public:
    explicit QzWString(int codePage = 0);
    explicit QzWString(const char16_t* text);
    QzWString(const char* text, int codePage);
    explicit QzWString(const QzAString* other);
    QzWString(const QzWString& other);
    QzWString& operator=(const QzWString& other);
    ~QzWString() override;

    QzWString(const wchar_t*) = delete;

    QzWString& operator=(const char16_t* text);
    // Narrow text in this object's code page.
    QzWString& operator=(const char* text);

    const char16_t* GetText() const;
    int GetLength() const override;
    bool HasText() const { return m_hasText; }
    int GetCodePage() const { return m_codePage; }

    // A writable copy of at most n characters; the same buffer again while one
    // is out. ReleaseBuffer takes its text back.
    char16_t* GetBuffer(int n);
    void ReleaseBuffer();

private:
    void SetNarrow(const char* text);

    std::u16string m_text;
    bool m_hasText = false;
    int m_codePage;
    std::unique_ptr<char16_t[]> m_fixed;
};

class QzAString : public QzBaseString
{
public:
    QzAString(int targetCodePage, int sourceCodePage);
    QzAString(const char16_t* text, int codePage);
    QzAString(const char* text, int targetCodePage, int sourceCodePage);
    QzAString(const QzAString* other, int codePage);
    QzAString(const QzAString& other);
    QzAString& operator=(const QzAString& other);
    ~QzAString() override;

    QzAString(const wchar_t*, int) = delete;

    QzAString& operator=(const char16_t* text);
    // Narrow text in the source code page, held in the target code page.
    QzAString& operator=(const char* text);

    const char* GetText() const;
    int GetLength() const override;
    bool HasText() const { return m_hasText; }
    int GetTargetCodePage() const { return m_target; }
    int GetSourceCodePage() const { return m_source; }

    char* GetBuffer(int n);
    void ReleaseBuffer();

private:
    void SetWide(const char16_t* text);
    void SetNarrow(const char* text, int fromCodePage);

    std::string m_text;
    bool m_hasText = false;
    int m_target;
    int m_source;
    std::unique_ptr<char[]> m_fixed;
};
} // namespace QzOSAL
