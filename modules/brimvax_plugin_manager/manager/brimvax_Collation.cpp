namespace brimvax
{

std::string userCollationLocale()
{
    for (const auto* name : { "LC_ALL", "LC_COLLATE", "LANG" })
        if (const auto* value = std::getenv (name); value != nullptr && *value != 0)
            return value;

    return "C";
}

Collation::Collation (const std::string& localeName) : locale (std::locale::classic())
{
    // Only the collation is taken from the locale: the program's own locale is left alone.
    try
    {
        locale = std::locale (std::locale::classic(), new std::collate_byname<wchar_t> (localeName));
    }
    catch (const std::exception&)
    {
        locale = std::locale::classic();
    }

    collate = &std::use_facet<std::collate<wchar_t>> (locale);

    // A locale of no language orders by code point, "B" before "a": its letters are folded first.
    ofALanguage = transformed (L"a") < transformed (L"B");
}

const Collation& Collation::forUser()
{
    static const Collation user (userCollationLocale());
    return user;
}

std::wstring Collation::transformed (const std::wstring& text) const
{
    return collate->transform (text.data(), text.data() + text.size());
}

std::wstring Collation::keyOf (const juce::String& text) const
{
    // Each run of digits becomes the number of its digits (two of them, leading zeros left out)
    // and then the digits, so that the collation, which orders digits as numbers do, puts a
    // shorter number first: "Synth 2" is "Synth 012", "Synth 10" "Synth 0210". The whole text is
    // then collated at once, so that case and accents weigh less than the letters and numbers of
    // the whole text, as in the language's own order.
    const auto folded = ofALanguage ? text : juce::String::fromUTF8 (foldCase (text).c_str());   // foldCase: PluginTable's
    std::wstring spelled, digits;
    const auto endDigits = [&]
    {
        const auto first = digits.find_first_not_of (L'0');
        const auto number = first == std::wstring::npos ? std::wstring() : digits.substr (first);
        const auto count = std::min<size_t> (number.size(), 99);
        spelled += (wchar_t) ('0' + count / 10);
        spelled += (wchar_t) ('0' + count % 10);
        spelled += number;
        digits.clear();
    };

    for (auto p = folded.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (c >= '0' && c <= '9')
        {
            digits += (wchar_t) c;
            continue;
        }

        if (! digits.empty())
            endDigits();

        spelled += (wchar_t) c;
    }

    if (! digits.empty())
        endDigits();

    return transformed (spelled);
}

} // namespace brimvax
