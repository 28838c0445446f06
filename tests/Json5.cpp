#include "Json5.h"

#include "Utf8.h"

#include <stdexcept>

namespace
{

class Parser
{
public:
    Parser (std::string_view textToParse, bool strictJson) : text (textToParse), strict (strictJson) {}

    // One value followed only by blanks and, when lenient, comments. For "1 2", parsing stops at
    // offset 2 with "text after the document".
    JsonValue document()
    {
        auto value = parseValue();
        skipBlanks();

        if (pos != text.size())
            fail ("text after the document");

        return value;
    }

private:
    // The offset is wherever pos stands when the error is found; for expect, that is after the
    // blanks take has skipped.
    [[noreturn]] void fail (const std::string& what) const
    {
        throw std::runtime_error ("JSON: " + what + " at offset " + std::to_string (pos));
    }

    // Blanks are the four JSON whitespace characters only. In strict mode a slash ends the
    // skipping like any other character. Otherwise a line comment runs to its newline, which the
    // next round skips as a blank, or to the end, and an unclosed block comment swallows the rest
    // of the text.
    void skipBlanks()
    {
        while (pos < text.size())
        {
            if (std::string_view (" \t\r\n").find (text[pos]) != std::string_view::npos)
                ++pos;
            else if (strict)
                return;
            else if (text.substr (pos, 2) == "//")
                pos = std::min (text.find ('\n', pos), text.size());
            else if (text.substr (pos, 2) == "/*")
                pos = text.find ("*/", pos) == std::string_view::npos ? text.size() : text.find ("*/", pos) + 2;
            else
                return;
        }
    }

    // Skips blanks first, so blanks may stand before any punctuation; pos stays past those blanks
    // even when the character does not match.
    bool take (char c)
    {
        skipBlanks();

        if (pos < text.size() && text[pos] == c)
        {
            ++pos;
            return true;
        }

        return false;
    }

    void expect (char c)
    {
        if (! take (c))
            fail (std::string ("expected '") + c + "'");
    }

    // Reads exactly four hex digits at pos, so "00e9" gives 0xE9, and moves past them. Checking
    // the digits first keeps stoul from accepting a sign, blanks or a "0x" prefix inside the four
    // characters.
    unsigned long hex4()
    {
        if (pos + 4 > text.size())
            fail ("short \\u escape");

        const auto digits = std::string (text.substr (pos, 4));

        if (digits.find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
            fail ("bad \\u escape");

        const auto value = std::stoul (digits, nullptr, 16);
        pos += 4;
        return value;
    }

    std::string parseString()
    {
        expect ('"');
        std::string out;

        // Bytes other than a backslash are copied as they are, so multi-byte UTF-8 passes through
        // unchanged. The loop stops at the first unescaped quote or at the end of the text, where
        // the closing expect fails.
        while (pos < text.size() && text[pos] != '"')
        {
            const char c = text[pos++];

            if (c != '\\')
            {
                // Only strict mode rejects raw bytes below 0x20; the lenient mode keeps a raw tab
                // or newline inside a string.
                if (strict && (unsigned char) c < 0x20)
                    fail ("control character in a string");

                out += c;
                continue;
            }

            if (pos >= text.size())
                fail ("unterminated escape");

            switch (const char e = text[pos++])
            {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                {
                    auto cp = hex4();

                    if (cp >= 0xd800 && cp < 0xdc00 && text.substr (pos, 2) == "\\u")
                    {
                        pos += 2;
                        const auto low = hex4();

                        if (strict && (low < 0xdc00 || low > 0xdfff))
                            fail ("a high surrogate without its low one");

                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    else if (strict && cp >= 0xd800 && cp <= 0xdfff)
                    {
                        fail ("a lone surrogate");
                    }

                    appendUtf8 (out, cp);
                    break;
                }
                // In lenient mode, an unknown escape such as \q keeps only the character after the
                // backslash.
                case '"': case '\\': case '/': out += e; break;
                default:
                    if (strict)
                        fail ("unknown escape");
                    out += e;
            }
        }

        expect ('"');
        return out;
    }

    JsonValue parseValue()
    {
        skipBlanks();

        if (pos >= text.size())
            fail ("unexpected end");

        JsonValue v;
        const char c = text[pos];

        if (c == '{')
        {
            ++pos;
            v.kind = JsonValue::Kind::object;

            // Taking '}' first lets "{}" end at once. After each member, either a comma or the
            // closing brace must follow. In lenient mode, a comma right before the brace is
            // accepted because this take then ends the loop. Members keep their order and
            // duplicates, and operator[] finds the first.
            while (! take ('}'))
            {
                skipBlanks();
                auto name = parseString();
                expect (':');
                v.object.emplace_back (std::move (name), parseValue());

                if (! take (','))
                {
                    expect ('}');
                    break;
                }

                if (strict && peekIs ('}'))
                    fail ("trailing comma");
            }
        }
        else if (c == '[')
        {
            ++pos;
            v.kind = JsonValue::Kind::array;

            while (! take (']'))
            {
                v.array.push_back (parseValue());

                if (! take (','))
                {
                    expect (']');
                    break;
                }

                if (strict && peekIs (']'))
                    fail ("trailing comma");
            }
        }
        else if (c == '"')
        {
            v.kind = JsonValue::Kind::string;
            v.string = parseString();
        }
        else if (text.substr (pos, 4) == "true" || text.substr (pos, 5) == "false")
        {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = text[pos] == 't';
            pos += v.boolean ? 4 : 5;
        }
        else if (text.substr (pos, 4) == "null")
        {
            // null only moves past the word and leaves the kind at its default, Kind::null.
            pos += 4;
        }
        else
        {
            // Strict mode checks the grammar before converting, because std::stod alone would also
            // take forms such as "+1", ".5" or "inf".
            if (strict)
                checkNumber();

            size_t used = 0;
            v.kind = JsonValue::Kind::number;
            // At most 64 characters are handed to stod, which reports how many it used, and pos
            // moves past those only.
            v.number = std::stod (std::string (text.substr (pos, 64)), &used);
            pos += used;
        }

        return v;
    }

    bool peekIs (char c)
    {
        // Skips blanks like take but consumes nothing else, so the caller still sees the
        // character.
        skipBlanks();
        return pos < text.size() && text[pos] == c;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    void checkNumber() const
    {
        auto i = pos;
        const auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
        const auto digits = [&] { const auto from = i; while (digit()) ++i; return i > from; };

        if (i < text.size() && text[i] == '-') ++i;
        if (i < text.size() && text[i] == '0') ++i;
        else if (! digits()) fail ("not a number");
        // The comma expression steps past the dot before requiring digits, so "1." fails while
        // "1.5" passes.
        if (i < text.size() && text[i] == '.' && (++i, ! digits())) fail ("no digits after '.'");
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
        {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            if (! digits()) fail ("no digits in the exponent");
        }
    }

    std::string_view text;
    bool strict;
    size_t pos = 0;
};

// True for valid UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8 (std::string_view s)
{
    // Each sequence is judged by its lead byte. b gives 0 past the end, and 0 is never a
    // continuation byte, so a sequence cut short by the end fails.
    for (size_t i = 0; i < s.size();)
    {
        const auto b = [&] (size_t k) { return i + k < s.size() ? (unsigned char) s[i + k] : 0u; };
        const auto cont = [&] (size_t k) { return (b (k) & 0xC0) == 0x80; };
        size_t n = 0;

        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave n at 0. The extra tests reject E0
        // followed by less than A0 (overlong), ED followed by A0 or more (surrogates), F0 followed
        // by less than 90 (overlong) and F4 followed by 90 or more (past U+10FFFF).
        if (b (0) < 0x80) n = 1;
        else if (b (0) >= 0xC2 && b (0) <= 0xDF) n = cont (1) ? 2 : 0;
        else if (b (0) >= 0xE0 && b (0) <= 0xEF)
            n = cont (1) && cont (2) && ! (b (0) == 0xE0 && b (1) < 0xA0) && ! (b (0) == 0xED && b (1) >= 0xA0) ? 3 : 0;
        else if (b (0) >= 0xF0 && b (0) <= 0xF4)
            n = cont (1) && cont (2) && cont (3) && ! (b (0) == 0xF0 && b (1) < 0x90) && ! (b (0) == 0xF4 && b (1) >= 0x90) ? 4 : 0;

        if (n == 0)
            return false;

        i += n;
    }

    return true;
}

} // namespace

// This is a linear search that returns the first match. A missing name, or a value that is not an
// object, yields a shared static null value, so chains such as result["failures"].array give an
// empty array instead of throwing.
const JsonValue& JsonValue::operator[] (const std::string& name) const
{
    static const JsonValue none;

    for (const auto& [key, value] : object)
        if (key == name)
            return value;

    return none;
}

JsonValue parseJson5 (std::string_view text)
{
    return Parser (text, false).document();
}

JsonValue parseStrictJson (std::string_view text)
{
    // The whole text is checked first because the parser copies string bytes unchanged, so bad
    // UTF-8 inside a string would otherwise get through.
    if (! isValidUtf8 (text))
        throw std::runtime_error ("JSON: the text is not valid UTF-8");

    return Parser (text, true).document();
}
