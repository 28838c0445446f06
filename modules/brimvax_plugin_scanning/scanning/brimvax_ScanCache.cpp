#include "brimvax_ScanCache.h"

#include "brimvax_Journal.h"
#include "brimvax_SafeFile.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <array>
#include <random>
#include <type_traits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

// The length of the valid UTF-8 sequence at the start of `s`, 0 if there is none (overlong forms,
// surrogates and code points beyond U+10FFFF are not valid). Written here because the decision is
// needed byte by byte, to keep what is valid and encode the rest.
size_t utf8SequenceAt (std::string_view s)
{
    const auto b = [&] (size_t i) { return (unsigned char) s[i]; };
    const auto follows = [&] (size_t i) { return i < s.size() && (b (i) & 0xc0) == 0x80; };

    if (s.empty())
        return 0;

    if (b (0) < 0x80)
        return 1;

    if (b (0) >= 0xc2 && b (0) <= 0xdf)
        return follows (1) ? 2 : 0;

    if (b (0) >= 0xe0 && b (0) <= 0xef)
    {
        if (! follows (1) || ! follows (2) || (b (0) == 0xe0 && b (1) < 0xa0) || (b (0) == 0xed && b (1) > 0x9f))
            return 0;
        return 3;
    }

    if (b (0) >= 0xf0 && b (0) <= 0xf4)
    {
        if (! follows (1) || ! follows (2) || ! follows (3) || (b (0) == 0xf0 && b (1) < 0x90) || (b (0) == 0xf4 && b (1) > 0x8f))
            return 0;
        return 4;
    }

    return 0;
}

bool isPlainCharacter (std::string_view s, size_t length)
{
    const auto c = (unsigned char) s[0];
    return length > 1 || (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r';
}

// Bytes as an XML attribute can carry them: valid UTF-8 without control characters is kept, and
// anything else (and '%') becomes %XX. Decoded by decodeBytes. Our own because JUCE's URL escaping
// works on juce::String, which cannot hold bytes that are not UTF-8.
std::string encodeBytes (std::string_view s)
{
    std::string out;
    out.reserve (s.size());

    for (size_t at = 0; at < s.size();)
    {
        const auto length = utf8SequenceAt (s.substr (at));

        if (length > 0 && s[at] != '%' && (unsigned char) s[at] >= 0x20 && s[at] != 0x7f)
        {
            out.append (s.substr (at, length));
            at += length;
        }
        else
        {
            static const char hexDigits[] = "0123456789ABCDEF";
            out += '%';
            out += hexDigits[(unsigned char) s[at] >> 4];
            out += hexDigits[(unsigned char) s[at] & 15];
            ++at;
        }
    }

    return out;
}

std::string decodeBytes (const std::string& s)
{
    std::string out;
    out.reserve (s.size());

    for (size_t at = 0; at < s.size(); ++at)
    {
        if (s[at] == '%' && at + 2 < s.size() && std::isxdigit ((unsigned char) s[at + 1]) && std::isxdigit ((unsigned char) s[at + 2]))
        {
            out += (char) std::stoi (s.substr (at + 1, 2), nullptr, 16);
            at += 2;
        }
        else
        {
            out += s[at];
        }
    }

    return out;
}

// True when the bytes survive a juce::String in an XML attribute unchanged and read well.
bool isPlainText (std::string_view s)
{
    for (size_t at = 0; at < s.size();)
    {
        const auto length = utf8SequenceAt (s.substr (at));

        if (length == 0 || ! isPlainCharacter (s.substr (at), length))
            return false;

        at += length;
    }

    return true;
}

// The bytes as text for people: what is not plain becomes U+FFFD.
juce::String plainTextOf (std::string_view s)
{
    std::string out;
    out.reserve (s.size());

    for (size_t at = 0; at < s.size();)
    {
        const auto length = utf8SequenceAt (s.substr (at));

        if (length > 0 && isPlainCharacter (s.substr (at), length))
            out.append (s.substr (at, length));
        else
            out += "\xef\xbf\xbd";

        at += std::max<size_t> (length, 1);
    }

    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

// An attribute holding bytes exactly: NAME as text, and, when the text cannot hold the bytes,
// NAMEBytes with them encoded.
void setBytesAttribute (juce::XmlElement& e, const char* name, std::string_view bytes)
{
    e.setAttribute (name, plainTextOf (bytes));

    if (! isPlainText (bytes))
        e.setAttribute (juce::String (name) + "Bytes", juce::String::fromUTF8 (encodeBytes (bytes).c_str()));
}

std::string bytesAttribute (const juce::XmlElement& e, const char* name)
{
    const auto encoded = juce::String (name) + "Bytes";

    if (e.hasAttribute (encoded))
        return decodeBytes (e.getStringAttribute (encoded).toStdString());

    return e.getStringAttribute (name).toStdString();
}

std::string tailOf (const std::string& text)
{
    return text.size() > cachedStreamBytes ? text.substr (text.size() - cachedStreamBytes) : text;
}

std::unique_ptr<juce::XmlElement> pluginElement (const std::string& file, const juce::PluginDescription& d)
{
    auto e = d.createXml();

    if (d.fileOrIdentifier.toStdString() != file)
        e->setAttribute ("fileBytes", juce::String::fromUTF8 (encodeBytes (file).c_str()));

    return e;
}

// A new first child of `parent`. Children are written last first through this: appending one
// walks the list of children each time, which for thousands of them is quadratic.
juce::XmlElement* prependNewChild (juce::XmlElement& parent, const char* tag)
{
    auto* child = new juce::XmlElement (tag);
    parent.prependChildElement (child);
    return child;
}

// What a load check's verdict was made from, as the first child of `parent`, LOADBASIS.
void addBasisElement (juce::XmlElement& parent, const LoadBasis& b)
{
    if (b.empty())
        return;

    auto* basis = prependNewChild (parent, "LOADBASIS");
    setBytesAttribute (*basis, "libraryPath", b.libraryPath);

    for (auto e = b.files.rbegin(); e != b.files.rend(); ++e)
    {
        const auto& entry = *e;
        auto* file = prependNewChild (*basis, "FILE");
        setBytesAttribute (*file, "path", entry.path);

        if (entry.stamp)
            file->setAttribute ("stamp", juce::String (std::to_string (entry.stamp->modifiedNs) + " " + std::to_string (entry.stamp->size)
                                                       + " " + std::to_string (entry.stamp->inode)));
    }
}

LoadBasis basisOf (const juce::XmlElement& basis)
{
    LoadBasis b;
    b.libraryPath = bytesAttribute (basis, "libraryPath");

    for (auto* file : basis.getChildWithTagNameIterator ("FILE"))
    {
        LoadBasis::Entry entry { bytesAttribute (*file, "path"), std::nullopt };
        FileStamp stamp;

        if (file->hasAttribute ("stamp")
            && std::sscanf (file->getStringAttribute ("stamp").toRawUTF8(), "%" SCNd64 " %" SCNd64 " %" SCNu64,
                            &stamp.modifiedNs, &stamp.size, &stamp.inode) == 3)
            entry.stamp = stamp;

        b.files.push_back (std::move (entry));
    }

    return b;
}

// A file's fingerprint; a found one's with when it was scanned and the basis of the load check
// that passed it, and whether it holds no plug-in type (found with none: no PLUGIN says so).
std::unique_ptr<juce::XmlElement> fingerprintElement (const std::string& file, const Fingerprint& f, const LoadBasis* basis,
                                                      const ScanTiming* timing, bool holdsNone)
{
    auto e = std::make_unique<juce::XmlElement> ("FINGERPRINT");
    setBytesAttribute (*e, "file", file);
    e->setAttribute ("value", juce::String (f.toText()));

    if (holdsNone)
        e->setAttribute ("holdsNone", 1);

    if (timing != nullptr)
    {
        e->setAttribute ("scannedAt", juce::String (timing->scannedAt));
        e->setAttribute ("seconds", timing->seconds);
    }

    if (basis != nullptr)
        addBasisElement (*e, *basis);

    return e;
}

// The attributes of a failure's facts; a cache written before them has none, and reads as facts unknown.
template <typename Facts>
auto failureFactAttributes (Facts& facts)
{
    using Text = std::conditional_t<std::is_const_v<Facts>, const std::string, std::string>;
    return std::array<std::pair<const char*, Text*>, 6> { { { "step", &facts.step }, { "fault", &facts.fault }, { "module", &facts.module },
                                                           { "function", &facts.function }, { "exception", &facts.exception },
                                                           { "waitingIn", &facts.waitingIn } } };
}

std::unique_ptr<juce::XmlElement> failureElement (const std::string& file, const CachedFailure& f)
{
    auto e = std::make_unique<juce::XmlElement> ("FAILURE");
    setBytesAttribute (*e, "file", file);
    e->setAttribute ("outcome", nameOf (f.outcome));
    setBytesAttribute (*e, "detail", f.detail);

    for (const auto& [name, value] : failureFactAttributes (f.facts))
        if (! value->empty())
            setBytesAttribute (*e, name, *value);

    if (f.exitStatus)
        e->setAttribute ("exitStatus", *f.exitStatus);

    if (f.signal)
        e->setAttribute ("signal", *f.signal);

    e->setAttribute ("seconds", f.seconds);

    if (f.scannedAt != 0)
        e->setAttribute ("scannedAt", juce::String (f.scannedAt));

    setBytesAttribute (*e, "stdout", f.stdoutTail);
    setBytesAttribute (*e, "stderr", f.stderrTail);

    // What cannotLoad knows: the needs, the types' names, and the files the verdict was made from,
    // each written last first.
    addBasisElement (*e, f.loadBasis);

    for (auto t = f.types.rbegin(); t != f.types.rend(); ++t)
        setBytesAttribute (*prependNewChild (*e, "TYPE"), "name", *t);

    for (auto n = f.facts.needs.rbegin(); n != f.facts.needs.rend(); ++n)
    {
        auto* need = prependNewChild (*e, "NEED");
        need->setAttribute ("kind", nameOf (n->kind));
        setBytesAttribute (*need, "name", n->name);

        if (! n->library.empty())
            setBytesAttribute (*need, "library", n->library);

        if (! n->has.empty())
            setBytesAttribute (*need, "has", n->has);
    }

    return e;
}

// The failure's children, as failureElement writes them.
void readFailureChildren (const juce::XmlElement& e, CachedFailure& f)
{
    for (auto* child : e.getChildIterator())
    {
        if (child->hasTagName ("NEED"))
        {
            if (const auto kind = loadNeedKindNamed (child->getStringAttribute ("kind").toStdString()))
                f.facts.needs.push_back ({ *kind, bytesAttribute (*child, "name"), bytesAttribute (*child, "library"), bytesAttribute (*child, "has") });
        }
        else if (child->hasTagName ("TYPE"))
        {
            f.types.push_back (bytesAttribute (*child, "name"));
        }
        else if (child->hasTagName ("LOADBASIS"))
        {
            f.loadBasis = basisOf (*child);
        }
    }
}

const auto& oneLine()
{
    static const auto format = juce::XmlElement::TextFormat().singleLine().withoutHeader();
    return format;
}

void appendElement (std::string& text, const juce::XmlElement& e)
{
    text += e.toString (oneLine()).toStdString();
    text += '\n';
}

} // namespace

juce::File journalFileFor (const juce::File& cacheFile)
{
    return cacheFile.getSiblingFile (cacheFile.getFileName() + ".journal");
}

void ScanCache::add (const juce::XmlElement& e)
{
    if (e.hasTagName ("PLUGIN"))
    {
        juce::PluginDescription d;
        d.loadFromXml (e);
        const auto file = e.hasAttribute ("fileBytes") ? decodeBytes (e.getStringAttribute ("fileBytes").toStdString())
                                                       : d.fileOrIdentifier.toStdString();
        found[file].push_back (std::move (d));
    }
    else if (e.hasTagName ("FINGERPRINT"))
    {
        if (const auto f = Fingerprint::fromText (e.getStringAttribute ("value").toStdString()))
        {
            const auto file = bytesAttribute (e, "file");
            fingerprints[file] = *f;

            if (e.getBoolAttribute ("holdsNone"))
                found[file];

            if (auto* basis = e.getChildByName ("LOADBASIS"))
                foundBases[file] = basisOf (*basis);

            // Read as written; a value out of range says nothing and is left out.
            const auto scannedAt = e.getStringAttribute ("scannedAt").getLargeIntValue();
            const auto seconds = e.getDoubleAttribute ("seconds", -1);

            if (scannedAt > 0 && seconds >= 0 && seconds < 1.0e7)
                foundTimings[file] = { scannedAt, seconds };
        }
    }
    else if (e.hasTagName ("FAILURE"))
    {
        // A cache written before fingerprints has modTime here instead; without a fingerprint
        // the file is scanned once more.
        CachedFailure f;
        f.outcome = outcomeNamed (e.getStringAttribute ("outcome").toStdString()).value_or (ScanOutcome::crashed);
        f.detail = bytesAttribute (e, "detail");

        for (const auto& [name, value] : failureFactAttributes (f.facts))
            *value = bytesAttribute (e, name);

        if (e.hasAttribute ("exitStatus"))
            f.exitStatus = e.getIntAttribute ("exitStatus");

        if (e.hasAttribute ("signal"))
            f.signal = e.getIntAttribute ("signal");

        f.seconds = e.getDoubleAttribute ("seconds");
        f.scannedAt = e.getStringAttribute ("scannedAt").getLargeIntValue();
        f.stdoutTail = bytesAttribute (e, "stdout");
        f.stderrTail = bytesAttribute (e, "stderr");
        readFailureChildren (e, f);
        failures[bytesAttribute (e, "file")] = std::move (f);
    }
}

std::optional<ScanCache> ScanCache::load (const juce::File& file, std::string& warning, std::string& error)
{
    return open (file, true, warning, error);
}

std::optional<ScanCache> ScanCache::read (const juce::File& file, std::string& warning, std::string& error)
{
    return open (file, false, warning, error);
}

std::optional<ScanCache> ScanCache::open (const juce::File& file, bool repair, std::string& warning, std::string& error)
{
    ScanCache cache;
    const auto path = file.getFullPathName().toStdString();
    const auto warn = [&warning] (const std::string& w) { warning += (warning.empty() ? "" : "; ") + w; };
    struct stat s {};

    if (lstat (path.c_str(), &s) == 0)
    {
        // A link, a folder or a device here was put there by someone, maybe on purpose: it is left
        // as it is, and neither read nor replaced.
        if (! S_ISREG (s.st_mode))
        {
            error = "the cache " + path + " is " + describeNonRegular (path, s) + ", not a regular file: it is neither read nor replaced"
                    + (S_ISLNK (s.st_mode) ? " through a link (name the file itself as the cache)" : "");
            return std::nullopt;
        }

        std::string text, why;
        const auto root = readRegularFile (path, text, why) ? juce::XmlDocument::parse (juce::String::createStringFromData (text.data(), (int) text.size()))
                                                         : nullptr;
        text = {};

        if (root == nullptr || ! root->hasTagName ("BRIMVAXSCANCACHE"))
        {
            warn ("the cache " + path + " cannot be read" + (why.empty() ? "" : " (" + why + ")") + "; "
                  + (repair ? moveAside (path) + ", scanning afresh" : std::string ("left as it is")));
        }
        else
        {
            for (const auto* section : { "KNOWNPLUGINS", "FINGERPRINTS", "FAILURES" })
                if (auto* e = root->getChildByName (section))
                    for (auto* child : e->getChildIterator())
                        cache.add (*child);
        }
    }

    // Scans that a killed run finished, after the cache it last saved. What is not a regular file
    // was not written by a run: it is kept for the user, unread, and the run goes on without it.
    const auto journal = journalFileFor (file).getFullPathName().toStdString();

    if (lstat (journal.c_str(), &s) != 0)
        return cache;

    if (! S_ISREG (s.st_mode))
    {
        const auto what = "the journal " + journal + " is " + describeNonRegular (journal, s) + ", not a regular file, and is not read: ";
        warn (what + (repair ? moveAside (journal) : std::string ("left as it is")));
        return cache;
    }

    std::string failure;
    size_t wholeBytes = 0;

    if (! readJournal (journal, [&cache] (std::string&& payload) { cache.applyEntryText (payload); }, wholeBytes, failure))
    {
        warn (failure);
        return cache;
    }

    if (! repair)
        return cache;

    if (! cache.save (file, failure))
    {
        warn (failure + " (the journal " + journal + " is kept)");
        return cache;
    }

    if (unlink (journal.c_str()) == 0)
        syncFolder (file.getParentDirectory().getFullPathName().toStdString());

    cache.modified = false;
    return cache;
}

std::optional<size_t> ScanCache::forgetGone (const juce::File& file, const std::vector<std::string>& files, std::string& error)
{
    const CacheLock lock (file);

    if (! lock.isHeld())
    {
        error = lock.error();
        return std::nullopt;
    }

    std::string warning;
    auto cache = load (file, warning, error);

    if (! cache)
        return std::nullopt;

    size_t forgotten = 0;

    for (const auto& f : files)
        if (access (f.c_str(), F_OK) != 0 && errno == ENOENT && cache->found.count (f) + cache->failures.count (f) + cache->fingerprints.count (f) > 0)
        {
            cache->forget (f);
            ++forgotten;
        }

    if (forgotten > 0 && ! cache->save (file, error))
        return std::nullopt;

    return forgotten;
}

bool ScanCache::save (const juce::File& file, std::string& error, const std::atomic<bool>* stop) const
{
    // Written element by element, so that a large cache is never held twice as a tree; the stop
    // is looked at every so many elements, a few milliseconds' work.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<BRIMVAXSCANCACHE version=\"2\">\n<KNOWNPLUGINS>\n";
    size_t elements = 0;
    const auto stopping = [&] { return stop != nullptr && (++elements & 255) == 0 && stop->load (std::memory_order_relaxed); };

    for (const auto& [name, descriptions] : found)
        for (const auto& d : descriptions)
            if (appendElement (text, *pluginElement (name, d)); stopping())
                return false;

    text += "</KNOWNPLUGINS>\n<FINGERPRINTS>\n";

    for (const auto& [name, fingerprint] : fingerprints)
        if (appendElement (text, *fingerprintElement (name, fingerprint, basisOfFound (name), timingOfFound (name), holdsNone (name))); stopping())
            return false;

    text += "</FINGERPRINTS>\n<FAILURES>\n";

    for (const auto& [name, failure] : failures)
        if (appendElement (text, *failureElement (name, failure)); stopping())
            return false;

    text += "</FAILURES>\n</BRIMVAXSCANCACHE>\n";

    if (stop != nullptr && stop->load())
        return false;

    return replaceFileWhole (file.getFullPathName().toStdString(), text, "the cache", error);
}

const LoadBasis* ScanCache::basisOfFound (const std::string& file) const
{
    const auto b = foundBases.find (file);
    return b != foundBases.end() ? &b->second : nullptr;
}

bool ScanCache::holdsNone (const std::string& file) const
{
    const auto f = found.find (file);
    return f != found.end() && f->second.empty();
}

const ScanTiming* ScanCache::timingOfFound (const std::string& file) const
{
    const auto t = foundTimings.find (file);
    return t != foundTimings.end() ? &t->second : nullptr;
}

std::optional<KnownEntry> ScanCache::entryFor (const std::string& file, LoadBasis::Stamps* stamps) const
{
    const bool isFound = found.count (file) > 0, isFailure = failures.count (file) > 0;

    if (! isFound && ! isFailure)
        return std::nullopt;

    KnownEntry entry;
    entry.failed = isFailure;

    // A binary the check passed or failed is checked again once what the verdict was made from
    // changed: a library installed, upgraded or removed.
    const auto f = failures.find (file);
    const auto* basis = f != failures.end() ? (f->second.outcome == ScanOutcome::cannotLoad ? &f->second.loadBasis : nullptr)
                                            : basisOfFound (file);

    if (basis != nullptr && ! basis->empty())
    {
        const auto* libraryPath = std::getenv ("LD_LIBRARY_PATH");
        entry.systemChanged = ! basis->unchanged (libraryPath != nullptr ? libraryPath : "", stamps);
    }

    if (const auto f = fingerprints.find (file); f != fingerprints.end())
        entry.fingerprint = f->second;

    return entry;
}

void ScanCache::forget (const std::string& file)
{
    modified = (found.erase (file) + failures.erase (file) + fingerprints.erase (file) + foundBases.erase (file) + foundTimings.erase (file)) > 0
            || modified;
}

void ScanCache::record (const std::string& file, const Fingerprint& before, ScanResult&& result)
{
    forget (file);
    modified = true;
    fingerprints[file] = before;

    if (result.outcome == ScanOutcome::found)
    {
        found[file] = std::move (result.descriptions);
        foundTimings[file] = { juce::Time::currentTimeMillis(), result.seconds };

        if (! result.loadBasis.empty())
            foundBases[file] = std::move (result.loadBasis);

        return;
    }

    CachedFailure f;
    f.outcome = result.outcome;
    f.detail = std::move (result.detail);
    f.facts = std::move (result.facts);
    f.loadBasis = std::move (result.loadBasis);

    for (const auto& d : result.descriptions)
        f.types.push_back (d.name.toStdString());

    f.exitStatus = result.exitStatus;
    f.signal = result.signal;
    f.seconds = result.seconds;
    f.scannedAt = juce::Time::currentTimeMillis();
    f.stdoutTail = tailOf (result.stdoutText);
    f.stderrTail = tailOf (result.stderrText);
    failures[file] = std::move (f);
}

std::string ScanCache::entryText (const std::string& file) const
{
    juce::XmlElement entry ("ENTRY");
    setBytesAttribute (entry, "file", file);

    // Prepended in reverse: appending walks the list of children each time.
    if (const auto f = failures.find (file); f != failures.end())
        entry.prependChildElement (failureElement (file, f->second).release());

    if (const auto f = fingerprints.find (file); f != fingerprints.end())
        entry.prependChildElement (fingerprintElement (file, f->second, basisOfFound (file), timingOfFound (file), holdsNone (file)).release());

    if (const auto f = found.find (file); f != found.end())
        for (auto d = f->second.rbegin(); d != f->second.rend(); ++d)
            entry.prependChildElement (pluginElement (file, *d).release());

    return entry.toString (oneLine()).toStdString();
}

bool ScanCache::applyEntryText (const std::string& text)
{
    const auto entry = juce::XmlDocument::parse (juce::String::fromUTF8 (text.data(), (int) text.size()));

    if (entry == nullptr || ! entry->hasTagName ("ENTRY"))
        return false;

    forget (bytesAttribute (*entry, "file"));

    for (auto* e : entry->getChildIterator())
        add (*e);

    modified = true;
    return true;
}

CacheLock::CacheLock (const juce::File& cacheFile)
{
    if (! createFolders (cacheFile.getParentDirectory().getFullPathName().toStdString(), why))
        return;

    const auto path = cacheFile.getFullPathName().toStdString() + ".lock";
    std::string reason;
    fd = openRegularFile (path, O_RDWR | O_CREAT, 0644, reason);

    if (fd < 0)
    {
        why = "cannot create the lock file " + path + " in the cache folder: " + reason;
        return;
    }

    if (flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        busy = error == EWOULDBLOCK;
        holderName = busy ? lockHolderOf (fd) : std::string();
        why = busy ? holderName + " is using the cache " + cacheFile.getFullPathName().toStdString() + "; wait for it to finish"
                                   : "cannot lock " + path + ": " + std::strerror (error);
        close (fd);
        fd = -1;
        return;
    }

    // Who holds it, for the message another program gives meanwhile.
    const auto holder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName().toStdString()
                        + " " + std::to_string (getpid()) + "\n";

    if (ftruncate (fd, 0) != 0 || pwrite (fd, holder.data(), holder.size(), 0) != (ssize_t) holder.size())
    {
        // Only the message of another program is poorer for it: the lock itself is held.
    }
}

std::string CacheLock::lockHolderOf (int lockFd)
{
    // Written by whoever holds the lock ("NAME PID"): bounded, and only plain characters shown.
    char text[128] {};
    const auto n = pread (lockFd, text, sizeof (text) - 1, 0);
    std::string name, pid;
    std::string* field = &name;

    for (ssize_t i = 0; i < n && text[i] != '\n'; ++i)
    {
        const auto c = (unsigned char) text[i];

        if (c == ' ' && field == &name)
            field = &pid;
        else if (c > ' ' && c < 127 && field->size() < 48)
            field->push_back ((char) c);
    }

    if (name.empty() || pid.empty() || pid.find_first_not_of ("0123456789") != std::string::npos)
        return "another program";

    return name + " (pid " + pid + ")";
}

CacheLock::~CacheLock()
{
    if (fd >= 0)
        close (fd);
}

} // namespace brimvax
