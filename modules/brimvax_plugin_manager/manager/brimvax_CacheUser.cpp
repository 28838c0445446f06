namespace brimvax
{

std::string otherCacheUser (const juce::File& cacheFile)
{
   #if JUCE_LINUX
    const auto lockPath = cacheFile.getFullPathName().toStdString() + ".lock";
    struct stat info {};

    if (stat (lockPath.c_str(), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};

    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10970404 0 EOF": the holder's pid,
    // then the file as device major:minor (hex) and inode. Read up to 4 MiB at most.
    std::ifstream locks ("/proc/locks");
    std::string line;
    size_t read = 0;
    long holder = 0;

    while (holder == 0 && read < (4u << 20) && std::getline (locks, line))
    {
        read += line.size() + 1;
        std::istringstream fields (line);
        std::string number, kind, mode, access, file;
        long pid = 0;

        if (! (fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid == (long) getpid())
            continue;

        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;

        if (std::sscanf (file.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3
            && inode == (unsigned long long) info.st_ino && major == ::major (info.st_dev) && minor == ::minor (info.st_dev))
            holder = pid;
    }

    if (holder == 0)
        return {};

    // The holder wrote "NAME PID" into the file as it took the lock: its name, plain characters only.
    std::string name;

    if (std::ifstream in (lockPath); in)
    {
        std::string first;
        std::getline (in, first);
        first = first.substr (0, 128);

        if (const auto space = first.rfind (' '); space != std::string::npos && first.substr (space + 1) == std::to_string (holder))
            for (const auto c : first.substr (0, space))
                if (std::isalnum ((unsigned char) c) || c == '-' || c == '_' || c == '.')
                    name += c;
    }

    return (name.empty() ? std::string ("another program") : name) + " (pid " + std::to_string (holder) + ")";
   #else
    juce::ignoreUnused (cacheFile);
    return {};
   #endif
}

} // namespace brimvax
