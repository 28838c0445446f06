#pragma once

// What the host reads itself of an LV2 bundle's manifest.ttl, which the bundle's maker controls:
// the file is read only when it is a regular file of at most a few megabytes, and its Turtle is
// parsed with serd (the parser inside JUCE's LV2 format, which runs no plug-in code and keeps no
// more than one statement at a time).

#include <optional>
#include <string>
#include <unordered_map>

namespace brimvax
{

// The most bytes of a manifest the host reads: a manifest is a few kilobytes.
inline constexpr size_t longestManifest = 4 * 1024 * 1024;

// The bytes of BUNDLE/manifest.ttl; nothing when it is not there, not a regular file, longer than
// longestManifest or unreadable. Opened without waiting: a pipe in its place does not block.
std::optional<std::string> readManifest (const std::string& bundle);

// The binary of each plug-in that the manifest's Turtle declares (`lv2:binary` of a subject that
// is `a lv2:Plugin`), by the plug-in's URI, as a path. The binaries of a bundle's UIs belong to
// subjects of other classes and are not among them; a statement after a syntax error is not read.
// Nothing where JUCE is built without LV2 hosting, which brings the parser.
std::unordered_map<std::string, std::string> pluginBinariesIn (const std::string& manifest, const std::string& bundle);

} // namespace brimvax
