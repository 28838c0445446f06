#pragma once

// Sort keys for names as people read them in their language: the collation of the user's locale
// (LC_ALL, LC_COLLATE or LANG, as the C library takes them), with the numbers in a text compared
// by their value ("Synth 2" before "Synth 10"). JUCE has no locale-aware comparison (its
// compareNatural compares letters beyond ASCII by code point: "Émile" after "Zeta"); the
// standard library's std::collate has one. A key is made once per text and keys compare as plain
// strings, so that sorting 10,000 rows costs no locale call per comparison.

#include <juce_core/juce_core.h>

#include <locale>
#include <string>

namespace brimvax
{

class Collation
{
public:
    // The collation of the locale of that name ("en_US.UTF-8"); one that is not there (or "C")
    // gives the code point order of the letters folded to lower case.
    explicit Collation (const std::string& localeName);

    // The user's, as the environment names it; made once.
    static const Collation& forUser();

    // Whether the locale orders letters as a language does (not by code point: "C", "C.UTF-8").
    bool isOfALanguage() const { return ofALanguage; }

    // The key of `text`: keys compare (as std::wstring) as the texts are ordered. Thread-safe.
    std::wstring keyOf (const juce::String& text) const;

private:
    std::wstring transformed (const std::wstring&) const;

    std::locale locale;
    const std::collate<wchar_t>* collate = nullptr;
    bool ofALanguage = false;
};

// The name of the user's collation locale: LC_ALL, else LC_COLLATE, else LANG, else "C".
std::string userCollationLocale();

} // namespace brimvax
