#include "Json5.h"

#include "Utf8.h"

#include <stdexcept>

namespace
{

class Parser
{
public:
    explicit Parser (std::string_view textToParse) : text (textToParse) {}

    JsonValue document()
    {
        auto value = parseValue();
        skipBlanks();

        if (pos != text.size())
            fail ("text after the document");

        return value;
    }

private:
    [[noreturn]] void fail (const std::string& what) const
    {
        throw std::runtime_error ("JSON: " + what + " at offset " + std::to_string (pos));
    }

    void skipBlanks()
    {
        while (pos < text.size())
        {
            if (std::string_view (" \t\r\n").find (text[pos]) != std::string_view::npos)
                ++pos;
            else if (text.substr (pos, 2) == "//")
                pos = std::min (text.find ('\n', pos), text.size());
            else if (text.substr (pos, 2) == "/*")
                pos = text.find ("*/", pos) == std::string_view::npos ? text.size() : text.find ("*/", pos) + 2;
            else
                return;
        }
    }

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

    unsigned long hex4()
    {
        if (pos + 4 > text.size())
            fail ("short \\u escape");

        const auto value = std::stoul (std::string (text.substr (pos, 4)), nullptr, 16);
        pos += 4;
        return value;
    }

    std::string parseString()
    {
        expect ('"');
        std::string out;

        while (pos < text.size() && text[pos] != '"')
        {
            const char c = text[pos++];

            if (c != '\\')
            {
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
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4() - 0xdc00);
                    }

                    appendUtf8 (out, cp);
                    break;
                }
                default: out += e;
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
            pos += 4;
        }
        else
        {
            size_t used = 0;
            v.kind = JsonValue::Kind::number;
            v.number = std::stod (std::string (text.substr (pos, 64)), &used);
            pos += used;
        }

        return v;
    }

    std::string_view text;
    size_t pos = 0;
};

} // namespace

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
    return Parser (text).document();
}
