#include "ScannerLocation.h"

juce::File defaultScannerFor (const juce::File& toolExecutable)
{
    const auto tool = toolExecutable.isSymbolicLink() ? toolExecutable.getLinkedTarget() : toolExecutable;
    const auto beside = tool.getSiblingFile ("Brimvax_Scanner");
    const auto installed = tool.getParentDirectory().getSiblingFile ("lib").getChildFile ("brimvax/Brimvax_Scanner");

    if (beside.existsAsFile())
        return beside;

    return installed.existsAsFile() ? installed : beside;
}
