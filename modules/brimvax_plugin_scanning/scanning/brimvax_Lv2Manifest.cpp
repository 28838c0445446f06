/*
 * Reads an LV2 bundle's manifest.ttl within a size bound, then parses it with serd to map each
 * plug-in URI to its binary's path. Three callbacks share one Statements. The base and prefix
 * directives update its environment in document order, so each later node expands against the
 * declarations before it. Binaries are matched to plug-ins only after the whole text is read,
 * because a plug-in's type may come after its binary.
 */
#include "brimvax_Lv2Manifest.h"

// serd is compiled into JUCE with its LV2 hosting: a host without it reads no binaries.
#if JUCE_PLUGINHOST_LV2
 #include <juce_audio_processors_headless/format_types/LV2_SDK/serd/serd/serd.h>
#endif

#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

std::optional<std::string> readManifest (const std::string& bundle)
{
    // O_NONBLOCK keeps open from waiting on a FIFO in the manifest's place; fstat then refuses
    // anything that is not a regular file.
    const int fd = open ((bundle + "/manifest.ttl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    // As much as it holds and one byte more, to see one that grew past the bound.
    struct stat s {};
    std::string text;
    bool readable = fstat (fd, &s) == 0 && S_ISREG (s.st_mode) && (size_t) s.st_size <= longestManifest;

    if (readable)
    {
        // A 100-byte file gets a 101-byte buffer: read returns 100, then 0 at its end, and the
        // text is 100 bytes.
        text.resize ((size_t) s.st_size + 1);
        size_t got = 0;

        while (got < text.size())
        {
            const auto n = ::read (fd, text.data() + got, text.size() - got);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
            {
                // End of file is a normal stop; a read error makes the whole manifest unreadable.
                readable = n == 0;
                break;
            }

            got += (size_t) n;
        }

        text.resize (got);
        // A file stat'd at exactly longestManifest that grew by a byte fills the extra one and is
        // refused here.
        readable = readable && got <= longestManifest;
    }

    close (fd);
    return readable ? std::optional<std::string> (std::move (text)) : std::nullopt;
}

#if JUCE_PLUGINHOST_LV2
namespace
{

constexpr const char* rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* lv2Plugin = "http://lv2plug.in/ns/lv2core#Plugin";
constexpr const char* lv2Binary = "http://lv2plug.in/ns/lv2core#binary";

struct Statements
{
    SerdEnv* env = nullptr;
    std::unordered_set<std::string> plugins;
    std::vector<std::pair<std::string, std::string>> binaries;   // subject, binary's URI

    // A node as an absolute URI (prefixes expanded, relative ones resolved against the base); empty for other nodes.
    std::string uriOf (const SerdNode* node) const
    {
        // Literals and blank nodes give an empty string, which matches none of the three URIs.
        if (node->type != SERD_URI && node->type != SERD_CURIE)
            return {};

        SerdNode expanded = serd_env_expand_node (env, node);
        std::string uri (expanded.buf != nullptr ? (const char*) expanded.buf : "", expanded.n_bytes);
        serd_node_free (&expanded);
        return uri;
    }
};

SerdStatus onBase (void* handle, const SerdNode* uri)
{
    return serd_env_set_base_uri (static_cast<Statements*> (handle)->env, uri);
}

SerdStatus onPrefix (void* handle, const SerdNode* name, const SerdNode* uri)
{
    return serd_env_set_prefix (static_cast<Statements*> (handle)->env, name, uri);
}

SerdStatus onStatement (void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject, const SerdNode* predicate,
                        const SerdNode* object, const SerdNode*, const SerdNode*)
{
    auto& statements = *static_cast<Statements*> (handle);
    const auto verb = statements.uriOf (predicate);

    // Turtle's a is rdf:type, so a statement like <x> a lv2:Plugin lands here.
    if (verb == rdfType && statements.uriOf (object) == lv2Plugin)
        statements.plugins.insert (statements.uriOf (subject));
    else if (verb == lv2Binary)
        statements.binaries.emplace_back (statements.uriOf (subject), statements.uriOf (object));

    return SERD_SUCCESS;
}

SerdStatus ignoreError (void*, const SerdError*)
{
    return SERD_SUCCESS;
}

} // namespace

std::unordered_map<std::string, std::string> pluginBinariesIn (const std::string& manifest, const std::string& bundle)
{
    // The trailing slash makes the bundle folder the base, so with bundle /opt/amp.lv2 a relative
    // <amp.so> resolves to /opt/amp.lv2/amp.so.
    SerdNode baseNode = serd_node_new_file_uri ((const uint8_t*) (bundle + "/").c_str(), nullptr, nullptr, true);
    Statements statements;
    statements.env = serd_env_new (&baseNode);
    serd_node_free (&baseNode);

    SerdReader* reader = serd_reader_new (SERD_TURTLE, &statements, nullptr, onBase, onPrefix, onStatement, nullptr);
    serd_reader_set_error_sink (reader, ignoreError, nullptr);
    // The text is read as a C string, so anything after an embedded NUL byte is not parsed.
    serd_reader_read_string (reader, (const uint8_t*) manifest.c_str());
    serd_reader_free (reader);
    serd_env_free (statements.env);

    std::unordered_map<std::string, std::string> binaries;

    for (const auto& [subject, binary] : statements.binaries)
    {
        // Only declared plug-ins, only the first binary per plug-in, and only file: URIs are kept;
        // a second lv2:binary for the same subject is ignored.
        if (statements.plugins.count (subject) == 0 || binaries.count (subject) != 0 || binary.rfind ("file:", 0) != 0)
            continue;

        // A file URI's path, with its escapes decoded; a binary elsewhere is none the check can read.
        if (auto* path = serd_file_uri_parse ((const uint8_t*) binary.c_str(), nullptr))
        {
            binaries.emplace (subject, (const char*) path);
            serd_free (path);
        }
    }

    return binaries;
}

#else
std::unordered_map<std::string, std::string> pluginBinariesIn (const std::string&, const std::string&)
{
    return {};
}
#endif

} // namespace brimvax
