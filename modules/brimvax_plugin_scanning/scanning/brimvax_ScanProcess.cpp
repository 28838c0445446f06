/*
 * Runs one scanner process, streams its standard output into a report reader, then classifies how
 * it ended along with the report.
 */
#include "brimvax_ScanProcess.h"

#include "brimvax_ReportReader.h"

namespace brimvax
{

ScanResult runScan (const ScanRequest& request, const std::atomic<bool>* cancel)
{
    ReportReader reader;
    ProcessLimits limits { request.timeoutSeconds, request.memoryLimitBytes };
    limits.environment = request.environment;
    // The scanner's arguments are its path, then the format, then the plug-in.
    const auto seen = runProcess ({ request.scanner, request.format, request.fileOrIdentifier }, limits, cancel,
                                  [&] (std::string_view bytes) { reader.feed (bytes); });

    return classify (request, seen, reader.report());
}

} // namespace brimvax
