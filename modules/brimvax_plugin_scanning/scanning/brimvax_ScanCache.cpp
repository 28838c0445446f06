#include "brimvax_ScanCache.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brimvax
{

juce::int64 modificationTimeOf (const std::string& file)
{
    return juce::File (juce::String::fromUTF8 (file.c_str())).getLastModificationTime().toMilliseconds();
}

ScanCache ScanCache::load (const juce::File& file, std::string& warning)
{
    ScanCache cache;

    if (! file.existsAsFile())
        return cache;

    const auto root = juce::XmlDocument::parse (file);

    if (root == nullptr || ! root->hasTagName ("BRIMVAXSCANCACHE"))
    {
        const auto aside = file.getSiblingFile (file.getFileName() + ".corrupt-"
                                                + juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S"));
        file.moveFileTo (aside);
        warning = "the cache " + file.getFullPathName().toStdString() + " cannot be read; moved aside to "
                  + aside.getFullPathName().toStdString() + ", scanning afresh";
        return cache;
    }

    if (auto* known = root->getChildByName ("KNOWNPLUGINS"))
    {
        juce::KnownPluginList list;
        list.recreateFromXml (*known);

        for (const auto& d : list.getTypes())
            cache.found[d.fileOrIdentifier.toStdString()].push_back (d);
    }

    if (auto* failures = root->getChildByName ("FAILURES"))
    {
        for (auto* f : failures->getChildWithTagNameIterator ("FAILURE"))
        {
            CachedFailure failure;
            failure.modificationTime = f->getStringAttribute ("modTime").getLargeIntValue();
            failure.outcome = outcomeNamed (f->getStringAttribute ("outcome").toStdString()).value_or (ScanOutcome::crashed);
            failure.detail = f->getStringAttribute ("detail").toStdString();
            cache.failures[f->getStringAttribute ("file").toStdString()] = failure;
        }
    }

    return cache;
}

bool ScanCache::save (const juce::File& file, std::string& error) const
{
    juce::XmlElement root ("BRIMVAXSCANCACHE");
    juce::KnownPluginList list;

    for (const auto& [_, descriptions] : found)
        for (const auto& d : descriptions)
            list.addType (d);

    root.addChildElement (list.createXml().release());
    auto* failureList = root.createNewChildElement ("FAILURES");

    for (const auto& [name, failure] : failures)
    {
        auto* f = failureList->createNewChildElement ("FAILURE");
        f->setAttribute ("file", juce::String::fromUTF8 (name.c_str()));
        f->setAttribute ("modTime", juce::String (failure.modificationTime));
        f->setAttribute ("outcome", nameOf (failure.outcome));
        f->setAttribute ("detail", juce::String::fromUTF8 (failure.detail.c_str()));
    }

    const std::string text = root.toString().toStdString();
    const auto target = file.getFullPathName().toStdString();
    const auto temporary = target + ".tmp-" + std::to_string (getpid());

    file.getParentDirectory().createDirectory();
    const int fd = open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;

    for (size_t done = 0; written && done < text.size();)
    {
        const auto n = write (fd, text.data() + done, text.size() - done);
        written = n > 0;
        done += written ? (size_t) n : 0;
    }

    written = written && fsync (fd) == 0;

    if (fd >= 0)
        written = close (fd) == 0 && written;

    if (! written || rename (temporary.c_str(), target.c_str()) != 0)
    {
        error = "cannot write the cache " + target + ": " + std::strerror (errno);
        unlink (temporary.c_str());
        return false;
    }

    return true;
}

std::optional<juce::int64> ScanCache::modificationTimeOf (const std::string& file) const
{
    if (const auto f = found.find (file); f != found.end() && ! f->second.empty())
        return f->second.front().lastFileModTime.toMilliseconds();

    if (const auto f = failures.find (file); f != failures.end())
        return f->second.modificationTime;

    return std::nullopt;
}

CacheLock::CacheLock (const juce::File& cacheFile)
{
    cacheFile.getParentDirectory().createDirectory();
    fd = open ((cacheFile.getFullPathName() + ".lock").toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);

    if (fd >= 0 && flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        close (fd);
        fd = -1;
    }
}

CacheLock::~CacheLock()
{
    if (fd >= 0)
        close (fd);
}

} // namespace brimvax
