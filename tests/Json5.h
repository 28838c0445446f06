#pragma once

// A small JSON reader: lenient for the JSON of VST3 module-information files, which allow trailing
// commas and comments, and strict (RFC 8259 and valid UTF-8) for what our own programs write.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct JsonValue
{
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;

    // The member of that name; a null value when there is none.
    const JsonValue& operator[] (const std::string& name) const;
};

// Both throw std::runtime_error on malformed input.
JsonValue parseJson5 (std::string_view text);
JsonValue parseStrictJson (std::string_view text);
