namespace brimvax
{

ChangeSettling::ChangeSettling (std::int64_t quietMs, std::int64_t longestMs) : quiet (quietMs), longest (longestMs) {}

void ChangeSettling::changed (const std::string& what, std::int64_t nowMs)
{
    if (pending.empty())
        first = last = nowMs;

    pending.insert (what);
    last = std::max (last, nowMs);
}

std::optional<std::int64_t> ChangeSettling::dueAt() const
{
    if (pending.empty())
        return std::nullopt;

    // Every bundle quiet: the latest change of any of them, plus the quiet time.
    return std::min (last + quiet, first + longest);
}

bool ChangeSettling::isDue (std::int64_t nowMs) const
{
    const auto at = dueAt();
    return at.has_value() && nowMs >= *at;
}

std::vector<std::string> ChangeSettling::take()
{
    std::vector<std::string> taken (pending.begin(), pending.end());
    pending.clear();
    return taken;
}

} // namespace brimvax
